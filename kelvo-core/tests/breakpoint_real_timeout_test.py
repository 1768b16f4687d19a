"""The breakpoint hold's own limit, 45 s, waited out in real time on its own (the other hold tests
turn it down)."""
import harness
from proxy_breakpoint_test import HoldFixture


class RealHoldTimeout(HoldFixture):
    def test_the_real_hold_timeout(self):
        self.check_hold_times_out(45)


if __name__ == "__main__":
    harness.main()
