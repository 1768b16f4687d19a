"""Runs sdk_client.mjs with the MCP TypeScript SDK against kelvo-mcp. The SDK is installed by
scripts/install-deps.sh (pinned in sdk/package.json); skipped (exit 77) only when npm or node is
not installed."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SDK = "@modelcontextprotocol/sdk"


def sdk_dir():
    """Where scripts/install-deps.sh installs it, shared by every checkout of this user."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "kelvo", "mcp-sdk")


def version_in(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--package", required=True, help="the package.json that pins the SDK")
    args = parser.parse_args()

    npm, node = shutil.which("npm"), shutil.which("node")
    if not npm or not node:
        print("SKIPPED: npm (with node) is not installed; the MCP SDK client test needs it")
        return 77

    want = version_in(args.package)["dependencies"][SDK]
    work = sdk_dir()
    have = version_in(os.path.join(work, "node_modules", SDK, "package.json"))
    if not have or have.get("version") != want:
        print(f"{SDK}@{want} is not installed in {work} (found {have and have.get('version')}): "
              "run scripts/install-deps.sh")
        return 1

    # Beside the SDK's node_modules, so that node finds it; a folder of its own per run.
    run_dir = tempfile.mkdtemp(prefix="run-", dir=work)
    try:
        script = os.path.join(run_dir, "sdk_client.mjs")
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk_client.mjs"), script)
        r = subprocess.run([node, script, os.path.abspath(args.mcp)], cwd=run_dir, timeout=120)
        return r.returncode
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
