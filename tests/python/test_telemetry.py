import re
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import _velmora
from child_env import child_env

telemetry = _velmora.telemetry

FAMILIES = [
    "velmora_ovex_prediction_duration_seconds",
    "velmora_ovex_batch_prediction_duration_seconds",
    "velmora_ovex_explanation_duration_seconds",
    "velmora_ovex_evaluation_duration_seconds",
    "velmora_ovex_training_duration_seconds",
]
FAST = ["0.0001", "0.0003", "0.001", "0.003", "0.01", "0.03", "0.1", "0.3", "1"]
SLOW = ["10", "30", "100", "300", "1000", "3000", "10000", "30000", "100000"]
SAMPLE = re.compile(r'^(\w+)\{velmora_instance_uuid="([0-9A-F]{32})"(?:,le="([^"]+)")?\} (\S+)$')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        assert response.status == 200
        assert response.headers["Content-Type"].startswith("text/plain")
        return response.read().decode()


def histograms(text):
    """family -> {"uuid", "le": [(bound, count)], "sum", "count"}."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if not m:
            continue
        name, uuid, le, value = m.groups()
        family, kind = name.rsplit("_", 1)
        entry = out.setdefault(family, {"uuid": set(), "le": []})
        entry["uuid"].add(uuid)
        if kind == "bucket":
            entry["le"].append((le, float(value)))
        else:
            entry[kind] = float(value)
    return out


def listeners(port):
    """Local addresses (hex, as the kernel shows them) listening on port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, hex_port = fields[1].split(":")
            if int(hex_port, 16) == port and fields[3] == "0A":  # LISTEN
                found.append(address)
    return found


@pytest.fixture
def running():
    """A started client on a free port, stopped afterwards."""
    port = free_port()
    url = telemetry.start(port)
    yield port, url
    telemetry.stop()


def test_uuid_is_stable_and_hex():
    assert re.fullmatch(r"[0-9A-F]{32}", telemetry.uuid())
    assert telemetry.uuid() == telemetry.uuid()


def test_metrics_page_shows_five_labelled_histograms(running):
    port, url = running
    assert url == f"http://127.0.0.1:{port}/metrics"
    found = histograms(scrape(url))
    assert sorted(found) == sorted(FAMILIES)
    for family, entry in found.items():
        assert entry["uuid"] == {telemetry.uuid()}
        bounds = SLOW if family.endswith(("evaluation_duration_seconds",
                                          "training_duration_seconds")) else FAST
        assert entry["le"] == [(b, 0.0) for b in bounds + ["+Inf"]]
        assert entry["sum"] == 0.0 and entry["count"] == 0.0


def test_default_port():
    with socket.socket() as probe:
        # As the server binds: a closed connection's wait does not count.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", 9929))
        except OSError:
            pytest.skip("port 9929 is taken on this machine")
    url = telemetry.start()
    try:
        assert url == "http://127.0.0.1:9929/metrics"
        assert sorted(histograms(scrape(url))) == sorted(FAMILIES)
    finally:
        telemetry.stop()


def test_start_twice_then_stop_and_start_again(running):
    port, url = running
    scrape(url)
    with pytest.raises(RuntimeError, match=re.escape(
            "Trying to start telemetry client when one is already running. You "
            "should stop the current client before starting a new one.")):
        telemetry.start(free_port())
    # The running client is untouched.
    assert "velmora_telemetry_scrapes_total 2" in scrape(url)

    telemetry.stop()
    with pytest.raises(urllib.error.URLError):
        scrape(url)
    uuid = telemetry.uuid()
    assert telemetry.start(port) == url
    text = scrape(url)
    # Fresh families and a fresh endpoint; the same instance id.
    assert "velmora_telemetry_scrapes_total 1" in text
    assert all(e["uuid"] == {uuid} for e in histograms(text).values())


def test_stop_without_start_does_nothing():
    telemetry.stop()
    telemetry.stop()


def test_occupied_port_raises_and_leaves_telemetry_off():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        message = (f"Cannot start telemetry client on 127.0.0.1:{port}, possibly there "
                   "is already a telemetry instance on this port. Please choose a "
                   "different port if you want to use telemetry. Continuing without "
                   "telemetry.")
        with pytest.raises(RuntimeError, match=re.escape(message)):
            telemetry.start(port)
    # Off, so a further start is allowed.
    other = free_port()
    assert telemetry.start(other) == f"http://127.0.0.1:{other}/metrics"
    telemetry.stop()


def test_failed_start_is_logged(tmp_path):
    log = tmp_path / "log.txt"
    code = f"""
import socket, _velmora
_velmora.logging.setup(path={str(log)!r}, log_to_stderr=False)
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
try:
    _velmora.telemetry.start(s.getsockname()[1])
except RuntimeError:
    pass
_velmora.logging.flush()
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, env=child_env())
    assert out.returncode == 0, out.stderr
    assert "[error] | Cannot start telemetry client on 127.0.0.1:" in log.read_text()


@pytest.mark.parametrize("port", [0, 65536, -1, 2**40])
def test_ports_out_of_range_are_value_errors(port):
    with pytest.raises(ValueError, match="expected a port from 1 to 65535"):
        telemetry.start(port)
    telemetry.stop()


def test_listens_on_loopback_only(running):
    port, _ = running
    # 127.0.0.1 as the kernel writes it (little-endian hex).
    assert listeners(port) == ["0100007F"]


def test_serves_only_the_metrics_path(running):
    port, url = running
    for path in ("/", "/metricsx", "/metrics/extra"):
        with pytest.raises(urllib.error.HTTPError) as error:
            scrape(f"http://127.0.0.1:{port}{path}")
        assert error.value.code == 404
    assert "velmora_ovex_training_duration_seconds_count" in scrape(url + "?x=1")


# scripts/sanitize.sh leaves this test out: under clang 14's ASan runtime a
# fork while the server's threads are still starting can deadlock the child
# inside the sanitizer's allocator.
def test_forked_child_exits_with_telemetry_running():
    """The child has telemetry off and may start its own; the parent's
    endpoint keeps serving."""
    code = """
import os, socket, sys, urllib.request, _velmora
def free():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0)); return s.getsockname()[1]
url = _velmora.telemetry.start(free())
pid = os.fork()
if pid == 0:
    mine = _velmora.telemetry.start(free())
    urllib.request.urlopen(mine, timeout=10).read()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
assert b"velmora_ovex_training" in urllib.request.urlopen(url, timeout=10).read()
_velmora.telemetry.stop()
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, env=child_env(), timeout=60)
    assert out.returncode == 0, out.stderr


def test_forked_child_gives_the_port_back():
    """A child that outlives the parent's stop holds no listener: the port
    refuses connections and the parent can start on it again."""
    code = """
import os, socket, urllib.request, _velmora
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
url = _velmora.telemetry.start(port)
urllib.request.urlopen(url, timeout=10).read()  # the server's threads are up
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(ready_w, b"x")
    os.read(go_r, 1)
    os._exit(0)
os.read(ready_r, 1)
try:
    _velmora.telemetry.stop()
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        raise AssertionError("the stopped port still accepts connections")
    except ConnectionRefusedError:
        pass
    _velmora.telemetry.start(port)
    _velmora.telemetry.stop()
finally:
    os.write(go_w, b"x")
    os.waitpid(pid, 0)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, env=child_env(), timeout=60)
    assert out.returncode == 0, out.stderr


def test_batch_prediction_records_each_row(tmp_path):
    """A batch call adds its latency once per row: the count grows by the
    rows, and the sum by rows x the call's latency, which lies within the
    call as Python timed it. A single prediction adds once."""
    tovel = _velmora.tovel
    model = tovel.Ovexor(    # a MACH model: it scores given classes too
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 8,
                 "extreme_classification": True, "extreme_output_dim": 20})
    train = tmp_path / "train.csv"
    train.write_text("text,label\n" + "".join(f"word{i % 4} row{i},{i % 4}\n"
                                             for i in range(40)))
    options = tovel.TrainOptions()
    options.verbose = False
    model.train(_velmora.dataset.FileDataSource(str(train)), 0.01, 1,
                options=options)
    rows = [{"text": f"row {i}"} for i in range(300)]
    calls = [
        ("velmora_ovex_batch_prediction_duration_seconds", len(rows),
         lambda: model.predict_batch(rows)),
        ("velmora_ovex_batch_prediction_duration_seconds", 7,
         lambda: model.score_batch(rows[:7], [[0, 1]] * 7)),
        ("velmora_ovex_prediction_duration_seconds", 1,
         lambda: model.predict(rows[0])),
    ]
    url = telemetry.start(free_port())
    try:
        for family, count, call in calls:
            before = histograms(scrape(url))[family]
            start = time.perf_counter()
            call()
            elapsed = time.perf_counter() - start
            after = histograms(scrape(url))[family]
            assert after["count"] - before["count"] == count
            latency = (after["sum"] - before["sum"]) / count
            assert 0 < latency <= elapsed
            # Every row lands in the bucket of the call's latency.
            grown = [a - b for (_, a), (_, b) in zip(after["le"],
                                                     before["le"])]
            assert set(grown) <= {0.0, count} and grown[-1] == count
    finally:
        telemetry.stop()
