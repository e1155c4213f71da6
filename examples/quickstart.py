"""quarn quickstart: grows as features land."""
import time

t0 = time.perf_counter()
import quarn  # noqa: E402

print(f"import quarn: {(time.perf_counter() - t0) * 1e3:.1f} ms; exports {len(quarn.__all__)} names")
