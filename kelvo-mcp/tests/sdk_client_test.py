"""Installs the MCP TypeScript SDK with npm into the build tree and runs sdk_client.mjs with it
against kelvo-mcp. Skipped (exit 77) only when npm is not installed."""
import argparse
import json
import os
import shutil
import subprocess
import sys

SDK = "@modelcontextprotocol/sdk"
SDK_VERSION = "1.32.2"


def installed_version(work):
    try:
        with open(os.path.join(work, "node_modules", SDK, "package.json")) as f:
            return json.load(f).get("version")
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--work", required=True, help="folder of the build tree to install the SDK into")
    args = parser.parse_args()

    npm, node = shutil.which("npm"), shutil.which("node")
    if not npm or not node:
        print("SKIPPED: npm (with node) is not installed; the MCP SDK client test needs it to install " + SDK)
        return 77

    os.makedirs(args.work, exist_ok=True)
    if installed_version(args.work) != SDK_VERSION:
        with open(os.path.join(args.work, "package.json"), "w") as f:
            json.dump({"name": "kelvo-mcp-sdk-client-test", "private": True, "type": "module",
                       "dependencies": {SDK: SDK_VERSION}}, f, indent=2)
        r = subprocess.run([npm, "install", "--no-audit", "--no-fund"], cwd=args.work, timeout=600)
        if r.returncode != 0:
            print(f"npm install {SDK}@{SDK_VERSION} failed")
            return 1

    script = os.path.join(args.work, "sdk_client.mjs")
    shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk_client.mjs"), script)
    r = subprocess.run([node, script, os.path.abspath(args.mcp)], cwd=args.work, timeout=120)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
