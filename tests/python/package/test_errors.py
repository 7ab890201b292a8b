"""Each kind of failure as its exception, with the system's code and text."""

import pytest

import archivefeed as af


def test_request_check_failure(sim):
    with pytest.raises(af.RequestCheckError) as e:
        af.fetch(runs=(3, 1))
    assert e.value.code == -9
    assert "first run is after the last run" in e.value.text
    assert e.value.reason == "Validate request failed, check the request parameters"


def test_server_error_reply(sim):
    with pytest.raises(af.NegotiationError) as e:
        af.fetch(runs=9)
    err = e.value
    assert err.code == 4 and "BAD reply" in err.text
    assert "ERROR" in err.server_text
    assert [a.server for a in err.attempts] == sim.servers
    assert "ERROR" in err.attempts[0].reason


def test_every_server_busy(sim, sim2):
    sim2.set(busy=True)
    with pytest.raises(af.ServerBusyError) as e:
        af.fetch(runs=1, servers=sim2.servers + sim2.servers)
    assert e.value.code == 13
    assert len(e.value.attempts) >= 2 and all(a.code == 13 for a in e.value.attempts)
    assert e.value.server_text == "BUSY"


def test_unknown_server(sim):
    with pytest.raises(af.NegotiationError) as e:
        af.fetch(runs=1, servers=["KOR5.DAQ/NO.SUCH.DEVICE/DAQ.DATA.SVR/"])
    assert e.value.code == 1
    assert e.value.text and e.value.attempts[0].server.startswith("KOR5.DAQ/NO.SUCH.DEVICE")
    assert e.value.attempts[0].reason  # the control system's own text


@pytest.mark.parametrize(
    "switch, code",
    [
        pytest.param(dict(stop_after=30), 6, id="stream dropped"),
        pytest.param(dict(lie_after=30), 7, id="lying frame"),
    ],
)
def test_broken_stream(sim2, switch, code):
    sim2.set(**switch)
    with pytest.raises(af.StreamError) as e:
        af.fetch(runs=1, channels="BPM.X", servers=sim2.servers)
    assert e.value.code == code
    assert e.value.text
    assert e.value.records == 30


def test_stream_end_status_from_the_server(sim2):
    # A file that is not there: the server ends the stream with its status.
    with pytest.raises(af.ArchiveFeedError) as e:
        af.fetch(files=["/no/such/file.kev"], servers=sim2.servers)
    assert e.value.code != 0 and e.value.text
