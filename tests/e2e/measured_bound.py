"""The bound of the operator's calls under an attack, measured in every build
against the same calls without the attack in the same run: a loaded machine
stretches the normal build's calls as well as the sanitizer build's."""

import statistics

from console_flood import (BASELINE_ROUNDS, SANITIZER_CEILING, SANITIZER_RATIO, OperatorBound,
                           operator_calls)


class MeasuredBound(OperatorBound):
    """OperatorBound with a baseline in the normal build too: there the bound
    is normal_seconds, or SANITIZER_RATIO times the baseline when a loaded
    machine makes that more, never over SANITIZER_CEILING (a lockout still
    fails). Make it before the attack starts."""

    def __init__(self, binary, port, token, bearer, normal_seconds):
        super().__init__(binary, port, token, bearer, normal_seconds)
        self.build = "sanitizer build" if self.baseline is not None else "normal build"
        if self.baseline is None:
            rounds = [operator_calls(port, token, bearer) for _ in range(BASELINE_ROUNDS)]
            for results in rounds:
                for name, (got, _) in results.items():
                    assert got == 200, ("without an attack", name, rounds)
            self.baseline = statistics.median(max(took for _, took in r.values()) for r in rounds)
            self.seconds = min(SANITIZER_CEILING, max(normal_seconds, SANITIZER_RATIO * self.baseline))

    def __str__(self):
        return f"bound {self.seconds:.2f}s ({self.build}; {self.baseline:.3f}s without the attack)"
