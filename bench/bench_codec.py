"""Cost of the payload codec as seen from Python, beside pickle and a plain copy
of the same bytes measured in the same run.

- pickled: encode plus decode of a ~1 KiB object (SealedPyMessage.seal and
  unseal, which run the codec's pickling), against pickle.dumps + pickle.loads;
- zero-copy, 64 MiB in one buffer, single and streamed: encode plus decode
  through the codec (including every copy the format makes), against a plain
  copy of the 64 MiB.

The zero-copy cases reach the codec through the entry points of test builds
(``make build``), which Python code otherwise reaches through actors.

    .venv/bin/python bench/bench_codec.py
"""

import asyncio
import ctypes
import os
import pickle
import statistics
import time

from korvane import _core

MIB = 1 << 20
BIG = 64 * MIB


def entry_points():
    lib = ctypes.PyDLL(_core.__file__)
    try:
        functions = {name: getattr(lib, f"korvane_test_{name}") for name in ("encode", "decode", "reply_of")}
    except AttributeError:
        return None
    for f in functions.values():
        f.argtypes = [ctypes.py_object]
        f.restype = ctypes.py_object
    return functions


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def small_object():
    obj = {"id": 12345, "name": "worker-7", "tags": [f"tag-{i}" for i in range(40)],
           "scores": [i * 0.5 for i in range(40)], "blob": b"x" * 200}
    return obj


def bench_pickled():
    obj = small_object()
    size = len(pickle.dumps(obj))
    n = 20000

    def reference():
        for _ in range(n):
            pickle.loads(pickle.dumps(obj))

    def codec():
        for _ in range(n):
            _core.SealedPyMessage.seal(obj).unseal()

    ref, _ = best_of(reference, 5)
    ours, _ = best_of(codec, 5)
    print(f"pickled object of {size} bytes, round trip:")
    print(f"  pickle.dumps + pickle.loads      {ref / n * 1e6:8.2f} us")
    print(f"  codec encode + decode            {ours / n * 1e6:8.2f} us   ratio {ours / ref:5.2f}x (target <= 1.5x)")


class Blob:
    def __init__(self, data):
        self.data = data

    def __zerocopy__(self, _):
        return _core.ZeroCopyDescriptor([self.data], dtype="u8", shape=[len(self.data)])


def rate(seconds):
    return BIG / seconds / 1e9


async def zero_copy_round_trip(ep, blob, streamed):
    """Encode plus decode of blob, returning its buffer.

    Single: written to a stream and read back, the way stream items travel
    (encode_python_payload, then the single-message decoding). Streamed:
    encode_python_payload, then decode_message_to_pyobject, which reassembles."""
    if streamed:
        descriptor = await ep["decode"](ep["encode"](blob))
        return descriptor.buffers[0]
    stream, writer = _core.StreamMessage.create("bench", 4)
    reader = ep["reply_of"](stream).stream_reader()
    await writer.write(blob)
    return (await reader.__anext__()).buffers[0]


def bench_zero_copy(ep):
    data = os.urandom(BIG)

    target = bytearray(BIG)
    source = ctypes.c_char_p(data)

    def plain_copy():
        ctypes.memmove(ctypes.addressof(ctypes.c_char.from_buffer(target)), source, BIG)

    def fresh_copy():
        bytearray(data)

    copy_best, _ = best_of(plain_copy, 7)
    fresh_best, _ = best_of(fresh_copy, 7)
    print("zero-copy object of 64 MiB, round trip (GB/s, best of 7):")
    print(f"  memcpy into a reused buffer      {rate(copy_best):8.2f} GB/s")
    print(f"  copy into a new buffer           {rate(fresh_best):8.2f} GB/s   (the page faults of a fresh 64 MiB)")
    blob = Blob(data)
    for label, threshold in (("single", str(1 << 40)), ("streamed", None)):
        if threshold is None:
            os.environ.pop("KORVANE_ZEROCOPY_STREAM_THRESHOLD", None)
        else:
            os.environ["KORVANE_ZEROCOPY_STREAM_THRESHOLD"] = threshold

        async def run():
            out = await zero_copy_round_trip(ep, blob, threshold is None)
            assert len(out) == BIG

        loop = asyncio.new_event_loop()
        try:
            best, _ = best_of(lambda: loop.run_until_complete(run()), 7)
        finally:
            loop.close()
        print(f"  codec {label:<26} {rate(best):8.2f} GB/s   ratio {copy_best / best:5.2f}x of memcpy,"
              f" {fresh_best / best:5.2f}x of a new copy (target >= 0.3x)")
    os.environ.pop("KORVANE_ZEROCOPY_STREAM_THRESHOLD", None)


def main():
    bench_pickled()
    ep = entry_points()
    if ep is None:
        print("zero-copy: skipped, the module was built without test entry points (make build)")
        return
    bench_zero_copy(ep)


if __name__ == "__main__":
    main()
