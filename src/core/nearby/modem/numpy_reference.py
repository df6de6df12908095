#!/usr/bin/python3
"""Reference values for the modem's signal tests, computed with numpy from the waveform's definition.

Prints one array per line: a name followed by its values. Used by dsp_test.cpp.
"""
import numpy as np

PROFILES = {
    1: dict(f0=12000.0, f1=16000.0, occupied=list(range(65, 85)), pilots=[65, 71, 78, 84], cp=96,
            training=[1, 1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1]),
    2: dict(f0=1200.0, f1=3000.0, occupied=list(range(7, 17)), pilots=[7, 16], cp=128,
            training=[1, 1, -1, 1, -1, -1, 1, 1, -1, -1]),
}
# The coded bits the test puts on two data symbols (the first 2 x data-bin count are used).
BITS = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0]


def emit(name, values):
    print(name, " ".join(repr(float(v)) for v in values))


def chirp(p):
    n = np.arange(3072)
    t = n / 48000.0
    w = 0.5 - 0.5 * np.cos(2 * np.pi * n / 3071)
    return w * np.sin(2 * np.pi * (p["f0"] * t + (p["f1"] - p["f0"]) * t * t / (2 * 0.064)))


def symbol_values(p, s, bits):
    values = []
    pilot = 0
    for b in p["occupied"]:
        if b in p["pilots"]:
            values.append(1.0 if (pilot + s) % 2 == 0 else -1.0)
            pilot += 1
        else:
            values.append(-1.0 if (bits.pop(0) if bits else 0) else 1.0)
    return values


def ofdm(p, values):
    occupied = p["occupied"]
    spectrum = np.zeros(256, dtype=complex)
    scale = 64 / np.sqrt(2 * len(occupied))
    for b, v in zip(occupied, values):
        spectrum[b] = v * scale
        spectrum[256 - b] = np.conj(v * scale)
    body = np.fft.ifft(spectrum).real
    return np.concatenate([body[-p["cp"]:], body]), body, scale


for pid, p in PROFILES.items():
    emit(f"chirp{pid}", chirp(p))
    data_bins = len(p["occupied"]) - len(p["pilots"])
    bits = BITS[: 2 * data_bins]
    for s in range(2):
        values = symbol_values(p, s, bits)
        symbol, body, scale = ofdm(p, values)
        emit(f"symbol{pid}_{s}", symbol)
        bins = np.fft.fft(body)[p["occupied"]] / scale
        emit(f"bins{pid}_{s}_re", bins.real)
        emit(f"values{pid}_{s}", values)
    training, _, _ = ofdm(p, p["training"])
    emit(f"training{pid}", training)

emit("kaiser64", np.kaiser(64, 8.6))
ramp = np.cos(np.arange(256) * 0.37) + 0.5 * np.sin(np.arange(256) * 1.91)
emit("fft_input", ramp)
spectrum = np.fft.fft(ramp)
emit("fft_re", spectrum.real)
emit("fft_im", spectrum.imag)
