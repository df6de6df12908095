import { afterEach, describe, expect, it, vi } from 'vitest';
import { ATTEMPT_ORDER, FRAME_ATTEMPTS, attemptSource, scaledSize, toVideoPoint, toViewportPoint } from './geometry';
import {
  REFUSAL_CLEAR_AFTER_MS,
  UNAVAILABLE_INSECURE,
  UNAVAILABLE_NO_CAMERA_API,
  UNAVAILABLE_NO_WINDOW,
  cameraErrorText,
  clearScanTimer,
  createPayloadDelivery,
  prepareQrScanner,
  qrScannerUnavailableReason,
  runScanPass,
  startScanTimer,
  type FrameReader,
} from './scanner';
import { checkScannedText, isRawPxpSessionPayload, refusalExcerpt, type ScannedPayload } from './classify';
import { MAX_QR_FRAME_BYTES, canEncodeQr, messageFrameBytes, qrGifDataUrl } from './encode';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn() }));

describe('scan geometry', () => {
  it.each([
    // width, height, crop, expected
    [100, 100, true, [1280, 1280]],
    [100, 50, true, [1280, 640]],
    [4000, 3000, false, [1600, 1200]],
    [4000, 3000, true, [1600, 1200]],
    [1000, 500, false, [1000, 500]],
    [1500, 1000, true, [1500, 1000]],
    [1, 3000, false, [1, 1600]],
  ])('scales %i x %i (crop %s) to %j', (w, h, crop, expected) => {
    const size = scaledSize(w, h, crop);
    expect([size.width, size.height]).toEqual(expected);
  });

  it('crops the centre and squares it', () => {
    expect(attemptSource(FRAME_ATTEMPTS[0], 1000, 500)).toEqual({ x: 0, y: 0, width: 1000, height: 500 });
    expect(attemptSource(FRAME_ATTEMPTS[1], 1000, 500)).toEqual({ x: 250, y: 0, width: 500, height: 500 });
    const centre = attemptSource(FRAME_ATTEMPTS[4], 1000, 500);
    expect(centre.width).toBeCloseTo(520);
    expect(centre.height).toBeCloseTo(260);
    expect(centre.x).toBeCloseTo(240);
    expect(centre.y).toBeCloseTo(120);
    const square = attemptSource(FRAME_ATTEMPTS[3], 1000, 500);
    expect(square.width).toBeCloseTo(360);
    expect(square.x).toBeCloseTo(320);
  });

  it('maps corners back to the video and onto a cover-fitted viewport', () => {
    const source = { x: 240, y: 120, width: 520, height: 260 };
    expect(toVideoPoint({ x: 1280, y: 640 }, source, { width: 1280, height: 640 })).toEqual({ x: 760, y: 380 });
    // A 1000x500 video in a 300x300 box: scale 0.6, 150 px cut on each side.
    expect(toViewportPoint({ x: 500, y: 250 }, { width: 1000, height: 500 }, { width: 300, height: 300 })).toEqual({ x: 150, y: 150 });
    expect(toViewportPoint({ x: 0, y: 0 }, { width: 1000, height: 500 }, { width: 300, height: 300 })).toEqual({ x: -150, y: 0 });
  });
});

describe('one software pass', () => {
  const recordingReader = (log: { w: number; h: number; contrast: number | null }[]): FrameReader => ({
    draw: (_source, w, h, contrast) => {
      log.push({ w, h, contrast });
      return new Uint8ClampedArray(w * h * 4);
    },
  });

  it('tries the centre crops first and the contrast passes last', () => {
    const log: { w: number; h: number; contrast: number | null }[] = [];
    const result = runScanPass(recordingReader(log), { width: 640, height: 480 }, () => null);
    expect(result).toEqual({ payload: null, corners: null });
    expect(ATTEMPT_ORDER).toEqual([4, 5, 2, 3, 0, 1, 6, 7]);
    // Crops (4, 5, 2, 3) are raised to 1280 px, the whole frame (0, 1) is drawn as it is.
    expect(log.map((l) => Math.max(l.w, l.h))).toEqual([1280, 1280, 1280, 1280, 640, 480, 640, 480]);
    expect(log.map((l) => l.contrast)).toEqual([null, null, null, null, null, null, 1.2, 1.2]);
  });

  it('stops at the first attempt that reads a payload and reports its corners in video pixels', () => {
    const log: { w: number; h: number; contrast: number | null }[] = [];
    let calls = 0;
    const corners = [{ x: 0, y: 0 }, { x: 1280, y: 0 }, { x: 1280, y: 1280 }, { x: 0, y: 1280 }];
    const result = runScanPass(recordingReader(log), { width: 1000, height: 1000 }, () =>
      ++calls === 3 ? { data: ' https://x/c?m=1 ', corners } : null,
    );
    expect(log).toHaveLength(3);
    expect(result.payload).toBe(' https://x/c?m=1 ');
    // Attempt 2: the centre 72 % of a 1000 px frame, from 140 to 860.
    expect(result.corners?.[0]).toEqual({ x: 140, y: 140 });
    expect(result.corners?.[2].x).toBeCloseTo(860);
  });
});

describe('delivery', () => {
  afterEach(() => vi.useRealTimers());

  it('hands a steady code on once, again only after 750 ms or at once after forgetting it', () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const delivery = createPayloadDelivery(() => Date.now(), (p) => seen.push(p));
    expect(delivery.offer(' A ')).toBe(true);
    vi.advanceTimersByTime(749);
    expect(delivery.offer('A')).toBe(false);
    expect(delivery.offer('   ')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(delivery.offer('A')).toBe(true);
    expect(delivery.offer('B')).toBe(true);
    delivery.forget();
    expect(delivery.offer('B')).toBe(true);
    expect(seen).toEqual(['A', 'A', 'B', 'B']);
  });

  it('clears a refusal after 3,500 ms unless cancelled', () => {
    vi.useFakeTimers();
    const fired = vi.fn();
    startScanTimer(fired);
    vi.advanceTimersByTime(REFUSAL_CLEAR_AFTER_MS - 1);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledOnce();
    const cancelled = vi.fn();
    clearScanTimer(startScanTimer(cancelled));
    vi.advanceTimersByTime(REFUSAL_CLEAR_AFTER_MS);
    expect(cancelled).not.toHaveBeenCalled();
  });
});

describe('camera availability and errors', () => {
  const gum = () => Promise.reject(new Error('unused'));
  it.each([
    [{ hasWindow: false, secureContext: false, getUserMedia: null }, UNAVAILABLE_NO_WINDOW],
    [{ hasWindow: true, secureContext: false, getUserMedia: gum }, UNAVAILABLE_INSECURE],
    [{ hasWindow: true, secureContext: true, getUserMedia: null }, UNAVAILABLE_NO_CAMERA_API],
    [{ hasWindow: true, secureContext: true, getUserMedia: gum }, null],
  ])('%j gives %s', (env, reason) => {
    expect(qrScannerUnavailableReason(env)).toBe(reason);
    expect(prepareQrScanner(env)).toBe(reason === null);
  });

  it.each([
    [{ name: 'NotAllowedError', message: 'x' }, 'Camera permission was denied. Allow camera access in browser settings, or paste the link instead.'],
    [{ name: 'NotFoundError', message: '' }, 'No camera was found on this device. Paste the link or payload instead.'],
    [{ name: 'NotReadableError', message: '' }, 'Camera is in use by another app. Close it and try again, or paste the link instead.'],
    [{ name: 'SecurityError', message: '' }, 'Camera access requires HTTPS or localhost. Paste the link or payload instead.'],
    [new Error('Device exploded'), 'Device exploded'],
    [new Error(''), 'Camera access failed.'],
    ['nonsense', 'Camera access was denied or unavailable.'],
  ])('%j reads as %s', (error, text) => {
    expect(cameraErrorText(error)).toBe(text);
  });
});

describe('isRawPxpSessionPayload', () => {
  const sessionFrames = new Set(['c2Vzc2lvbg']);
  const isFrame = async (m: string) => sessionFrames.has(m);
  it.each([
    ['OBX-PXP2:abc', false],
    ['OBX-PXP1:abc', true],
    ['https://vault.example/m?m=c2Vzc2lvbg', true],
    ['https://vault.example/m?m=b3RoZXI', false],
    ['c2Vzc2lvbg', true],
    ['https://vault.example/m', false],
    ['not base64 at all!', false],
  ])('%s -> %s', async (text, expected) => {
    expect(await isRawPxpSessionPayload(text, isFrame)).toBe(expected);
  });

  it('reads a failing engine call as no session', async () => {
    expect(await isRawPxpSessionPayload('abc', () => Promise.reject(new Error('gone')))).toBe(false);
  });
});

describe('checking a read text', () => {
  const payloadOf = (kind: ScannedPayload['kind'], label: string) => ({ kind, label, raw: 'x' }) as ScannedPayload;
  const deps = (kind: ScannedPayload['kind'], label: string, pxp = false) => ({
    classify: vi.fn(async () => payloadOf(kind, label)),
    isRawPxp: async () => pxp,
  });

  it.each([
    ['contact invite in an inbox sheet', deps('contact', 'contact'), 'inbox', { ok: false, key: 'qr.scanner.mismatchKind', params: { got: 'contact', expected: 'inbox message' } }],
    ['inbox link in a contact sheet', deps('inbox', 'inbox message'), 'contact', { ok: false, key: 'qr.scanner.mismatchKind', params: { got: 'inbox message', expected: 'contact' } }],
    ['unknown text', deps('unknown', 'Obx QR'), 'contact', { ok: false, key: 'qr.scanner.unrecognized' }],
    ['refused nearby code', deps('contact', 'contact', true), 'contact', { ok: false, key: 'qr.scanner.pxpSecureChannelRequired' }],
    ['accepted kind', deps('contact', 'contact'), ['inbox', 'contact'], { ok: true, payload: payloadOf('contact', 'contact') }],
    ['any kind without accept', deps('lan_sync_session', 'LAN sync session'), undefined, { ok: true, payload: payloadOf('lan_sync_session', 'LAN sync session') }],
  ] as const)('%s', async (_name, d, accept, expected) => {
    expect(await checkScannedText('  text  ', accept, d)).toEqual(expected);
  });

  it('shows at most 160 characters of a refused text', () => {
    expect(refusalExcerpt('a'.repeat(160))).toBe('a'.repeat(160));
    expect(refusalExcerpt('a'.repeat(161))).toBe(`${'a'.repeat(160)}…`);
  });
});

describe('drawing a code', () => {
  const link = (bytes: number) => `https://vault.example/m?m=${'A'.repeat(Math.ceil((bytes * 4) / 3))}`;

  it.each([
    ['blank', '', false],
    ['spaces', '   ', false],
    ['short link', 'https://vault.example/c?m=abc', true],
    ['frame of 1,536 bytes', link(MAX_QR_FRAME_BYTES), true],
    ['frame of 1,537 bytes', link(MAX_QR_FRAME_BYTES + 1), false],
    ['text too long for any code', 'x'.repeat(3000), false],
    ['non-ASCII text', 'héllo ✓', true],
  ])('canEncodeQr: %s', (_name, text, expected) => {
    expect(canEncodeQr(text)).toBe(expected);
  });

  it('counts the bytes of the message frame a link carries', () => {
    expect(messageFrameBytes('https://h/m?m=AAAA')).toBe(3);
    expect(messageFrameBytes('https://h/m?m=AAA=')).toBe(2);
    expect(messageFrameBytes('https://h/m')).toBeNull();
    expect(messageFrameBytes('not a link')).toBeNull();
  });

  it('draws a GIF data address', () => {
    const url = qrGifDataUrl(' https://vault.example/c?m=abc ');
    expect(url?.startsWith('data:image/gif;base64,R0lGODdh') || url?.startsWith('data:image/gif;base64,R0lGODlh')).toBe(true);
    expect(qrGifDataUrl('')).toBeNull();
  });
});
