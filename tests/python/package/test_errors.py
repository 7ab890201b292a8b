"""Each kind of failure as its exception, with the system's code and text."""

import shutil
import struct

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
    # Round after round of the same answer is named once, with its count.
    assert str(e.value).count(sim2.servers[0]) == 1
    assert f"13 'BUSY' ({len(e.value.attempts)} times)" in str(e.value)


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


EVHEAD, SVRHEAD, LDATA_AT = 36, 284, 264


def damage_last_block(path, nth):
    """Makes the last block of the nth event frame (from 0) of a run file
    claim more bytes than the frame has. A server's selection reads only as
    far as the first requested block, so the request is taken; the stream
    then finds the bad frame."""
    data = bytearray(path.read_bytes())
    pos, seen = 0, 0
    while pos + 8 <= len(data):
        length = struct.unpack_from("<I", data, pos + 4)[0]
        frame = pos
        pos += length
        if data[frame + EVHEAD + SVRHEAD: frame + EVHEAD + SVRHEAD + 6] != b"BPM.X\0":
            continue  # a slow block
        if seen < nth:
            seen += 1
            continue
        nchan = struct.unpack_from("<i", data, frame + EVHEAD + 280)[0]
        block = frame + EVHEAD + SVRHEAD
        for _ in range(nchan - 1):
            block += struct.unpack_from("<i", data, block + LDATA_AT)[0]
        struct.pack_into("<i", data, block + LDATA_AT, 0x7FFFFFFF)
        path.write_bytes(bytes(data))
        return
    raise AssertionError("no such event frame")


def test_stream_end_status_from_the_server(sim, tmp_path):
    shutil.copytree(sim.data_dir, tmp_path / "set")
    damage_last_block(tmp_path / "set" / "data" / "linac" / "run00002.kev", 10)
    with af.Simulator(str(tmp_path / "set"), default=False) as bad:
        with pytest.raises(af.StreamError) as e:
            af.fetch(runs=2, channels="BPM.X", servers=bad.servers)
    assert e.value.code == -9
    assert e.value.text == "Bad file format"
    assert e.value.records == 10
