"""channels, stats, and failover to the next server when one is busy."""

import numpy as np

import archivefeed as af


def test_channels_lists_descriptions(sim):
    descr = {d["name"]: d for d in af.channels(runs=1)}
    assert {"BPM.X", "WF.CAV1", "CAM.IMG", "MPS.STATUS"} <= set(descr)
    wf = descr["WF.CAV1"]
    assert wf["length"] == 256 and wf["rate"] == 10.0 and wf["type"]
    assert any(name for _, name, _ in descr["MPS.STATUS"]["bits"])


def test_stats_tells_what_a_request_would_deliver(sim):
    st = af.stats(runs=(1, 2), channels=["BPM.X", "NO.SUCH"])
    assert st["events"] == 200
    assert st["files"] == 2 and len(st["found_files"]) == 2
    assert st["not_found_channels"] == ["NO.SUCH"]


def test_a_busy_server_passes_the_request_to_the_next(sim, sim2):
    sim2.set(busy=True)
    busy_before = sim2.counters()["busy"]
    ds = af.fetch(runs=1, channels="BPM.X", servers=sim2.servers + sim.servers)
    np.testing.assert_array_equal(ds["BPM.X"].event, np.arange(1000, 1100))
    assert sim2.counters()["busy"] > busy_before
    assert [(a.server, a.code) for a in ds.attempts] == [(sim2.servers[0], 13), (sim.servers[0], 0)]
