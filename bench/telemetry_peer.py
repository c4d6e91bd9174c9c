"""Histogram observations per second of the Prometheus Python client, on 1
and 4 threads, with the same buckets as velmora's latency histograms."""
import threading
import time

from prometheus_client import CollectorRegistry, Histogram

FAST = (0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0)


def rate(threads, per_thread):
    histogram = Histogram("h", "h", buckets=FAST, registry=CollectorRegistry())

    def work(t):
        value = 0.00001 * (t + 1)
        observe = histogram.observe
        for _ in range(per_thread):
            observe(value)
            value = value * 1.7 if value < 2.0 else 0.00001

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return threads * per_thread / (time.perf_counter() - start)


for threads in (1, 4):
    print(f"prometheus_client Histogram.observe, {threads} thread(s): "
          f"{rate(threads, 500_000) / 1e6:.2f} M/s")
