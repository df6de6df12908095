// Reading QR codes from the camera. The web view's camera gives the frames; jsQR reads the symbols;
// this file picks the regions it tries, paces the passes, and decides when a payload is handed on.

import jsQR from 'jsqr';
import { ATTEMPT_ORDER, FRAME_ATTEMPTS, attemptSource, scaledSize, toVideoPoint, type Point, type Rect } from './geometry';

export const SOFTWARE_PASS_INTERVAL_MS = 50;
export const DETECT_IDLE_AFTER_MS = 350;
export const REPEAT_PAYLOAD_AFTER_MS = 750;
export const REFUSAL_CLEAR_AFTER_MS = 3500;

export interface ScanFeedback {
  status: 'idle' | 'detected';
  corners?: Point[];
}

export interface QrScanHandle {
  stop(): void;
  destroy(): void;
  forgetLastPayload(): void;
}

export interface PassResult {
  payload: string | null;
  corners: Point[] | null;
}

// What one attempt needs: draw a region of the frame at a size and read it back.
export interface FrameReader {
  draw(source: Rect, width: number, height: number, contrast: number | null): Uint8ClampedArray | null;
}

export type QrDecoder = (
  data: Uint8ClampedArray,
  width: number,
  height: number,
) => { data: string; corners: Point[] } | null;

export const jsQrDecoder: QrDecoder = (data, width, height) => {
  const code = jsQR(data, width, height, { inversionAttempts: 'dontInvert' });
  if (!code) return null;
  const l = code.location;
  return { data: code.data, corners: [l.topLeftCorner, l.topRightCorner, l.bottomRightCorner, l.bottomLeftCorner] };
};

// One software pass over a frame: the attempts in their order, stopping at the first payload. Corners
// of an attempt that found a symbol but no text are remembered and reported when nothing is read.
export function runScanPass(reader: FrameReader, frame: { width: number; height: number }, decode: QrDecoder): PassResult {
  let lastCorners: Point[] | null = null;
  for (const index of ATTEMPT_ORDER) {
    const attempt = FRAME_ATTEMPTS[index];
    const source = attemptSource(attempt, frame.width, frame.height);
    const size = scaledSize(source.width, source.height, attempt.region < 1);
    const pixels = reader.draw(source, size.width, size.height, attempt.contrast);
    if (!pixels) continue;
    const found = decode(pixels, size.width, size.height);
    if (!found) continue;
    const corners = found.corners.map((p) => toVideoPoint(p, source, size));
    if (corners.length === 4) lastCorners = corners;
    const text = found.data.trim();
    if (text) return { payload: found.data, corners: corners.length === 4 ? corners : null };
  }
  return { payload: null, corners: lastCorners };
}

// The repeat rule: a payload is handed on once; the same payload again only after 750 ms, or at once
// after `forget`.
export function createPayloadDelivery(now: () => number, deliver: (payload: string) => void) {
  let last: { payload: string; at: number } | null = null;
  return {
    offer(raw: string): boolean {
      const payload = raw.trim();
      if (!payload) return false;
      const at = now();
      if (last && last.payload === payload && at - last.at < REPEAT_PAYLOAD_AFTER_MS) return false;
      last = { payload, at };
      deliver(payload);
      return true;
    },
    forget() {
      last = null;
    },
  };
}

export function startScanTimer(fn: () => void): ReturnType<typeof setTimeout> {
  return setTimeout(fn, REFUSAL_CLEAR_AFTER_MS);
}

export function clearScanTimer(timer: ReturnType<typeof setTimeout> | null | undefined): void {
  if (timer !== null && timer !== undefined) clearTimeout(timer);
}

export const UNAVAILABLE_NO_WINDOW = 'Camera scanning requires a browser environment.';
export const UNAVAILABLE_INSECURE = 'Camera scanning requires HTTPS or localhost. Paste the link or payload instead.';
export const UNAVAILABLE_NO_CAMERA_API = 'Camera scanning is not available in this browser. Paste the link or payload instead.';

export interface CameraEnvironment {
  hasWindow: boolean;
  secureContext: boolean;
  getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | null;
}

export function pageCameraEnvironment(): CameraEnvironment {
  if (typeof window === 'undefined') return { hasWindow: false, secureContext: false, getUserMedia: null };
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  return {
    hasWindow: true,
    secureContext: window.isSecureContext === true,
    getUserMedia: media && typeof media.getUserMedia === 'function' ? (c) => media.getUserMedia(c) : null,
  };
}

export function qrScannerUnavailableReason(env: CameraEnvironment = pageCameraEnvironment()): string | null {
  if (!env.hasWindow) return UNAVAILABLE_NO_WINDOW;
  if (!env.secureContext) return UNAVAILABLE_INSECURE;
  if (!env.getUserMedia) return UNAVAILABLE_NO_CAMERA_API;
  return null;
}

export function prepareQrScanner(env: CameraEnvironment = pageCameraEnvironment()): boolean {
  return qrScannerUnavailableReason(env) === null;
}

// The desktop build has no native scanner, so a native permission is never denied here.
export function isCameraPermissionDenied(): boolean {
  return false;
}

export const CAMERA_CONSTRAINTS: readonly MediaStreamConstraints[] = [
  { video: { facingMode: 'environment', width: { ideal: 1920 }, height: { ideal: 1080 } }, audio: false },
  { video: { facingMode: 'environment', width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false },
  { video: { facingMode: 'user', width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false },
  { video: true, audio: false },
];

export function cameraErrorText(error: unknown): string {
  const name = (error as { name?: unknown })?.name;
  const message = (error as { message?: unknown })?.message;
  switch (name) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
      return 'Camera permission was denied. Allow camera access in browser settings, or paste the link instead.';
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return 'No camera was found on this device. Paste the link or payload instead.';
    case 'NotReadableError':
    case 'TrackStartError':
      return 'Camera is in use by another app. Close it and try again, or paste the link instead.';
    case 'SecurityError':
      return 'Camera access requires HTTPS or localhost. Paste the link or payload instead.';
  }
  if (error instanceof Error || (typeof name === 'string' && typeof message === 'string')) {
    return typeof message === 'string' && message ? message : 'Camera access failed.';
  }
  return 'Camera access was denied or unavailable.';
}

async function openCamera(env: CameraEnvironment): Promise<MediaStream> {
  let lastError: unknown = null;
  for (const constraints of CAMERA_CONSTRAINTS) {
    try {
      return await env.getUserMedia!(constraints);
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError ?? new Error('Camera access was denied or unavailable.');
}

export interface ScanOptions {
  onReady?: () => void;
  onError?: (text: string) => void;
  onDetectFeedback?: (feedback: ScanFeedback) => void;
  env?: CameraEnvironment;
  wakeLock?: { acquire(): void; release(): void };
  now?: () => number;
}

const VIDEO_READY_TIMEOUT_MS = 10_000;

function waitForFrames(video: HTMLVideoElement): Promise<void> {
  if (video.readyState >= 2) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const events = ['loadeddata', 'loadedmetadata', 'playing'] as const;
    const done = (ok: boolean) => {
      clearTimeout(timer);
      for (const e of events) video.removeEventListener(e, onEvent);
      if (ok) resolve();
      else reject(new Error('Video stream failed to start.'));
    };
    const onEvent = () => done(true);
    const timer = setTimeout(() => done(false), VIDEO_READY_TIMEOUT_MS);
    for (const e of events) video.addEventListener(e, onEvent);
  });
}

function canvasReader(video: HTMLVideoElement): FrameReader | null {
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) return null;
  return {
    draw(source, width, height, contrast) {
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      context.imageSmoothingEnabled = false;
      context.filter = contrast ? `contrast(${contrast})` : 'none';
      context.drawImage(video, source.x, source.y, source.width, source.height, 0, 0, width, height);
      return context.getImageData(0, 0, width, height).data;
    },
  };
}

// Opens the camera on `video` and calls `onPayload` for each code read, by the repeat rule. Null when
// scanning could not start (the reason went to `onError`) or the handle was destroyed meanwhile.
export async function scanQrOnce(
  video: HTMLVideoElement,
  onPayload: (payload: string) => void,
  options: ScanOptions = {},
): Promise<QrScanHandle | null> {
  const env = options.env ?? pageCameraEnvironment();
  const now = options.now ?? (() => performance.now());
  let dead = false;
  let stream: MediaStream | null = null;
  let frameRequest: number | null = null;
  let stopped = false;
  const delivery = createPayloadDelivery(now, onPayload);

  const stop = () => {
    if (stopped) return;
    stopped = true;
    if (frameRequest !== null) {
      const v = video as HTMLVideoElement & { cancelVideoFrameCallback?: (id: number) => void };
      if (typeof v.requestVideoFrameCallback === 'function' && v.cancelVideoFrameCallback) v.cancelVideoFrameCallback(frameRequest);
      else cancelAnimationFrame(frameRequest);
      frameRequest = null;
    }
    stream?.getTracks().forEach((track) => track.stop());
    video.srcObject = null;
    options.wakeLock?.release();
  };
  const handle: QrScanHandle = {
    stop,
    destroy() {
      if (dead) return;
      dead = true;
      stop();
    },
    forgetLastPayload: () => delivery.forget(),
  };

  const unavailable = qrScannerUnavailableReason(env);
  if (unavailable) {
    options.onError?.(unavailable);
    return null;
  }
  try {
    stream = await openCamera(env);
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await waitForFrames(video);
    await video.play().catch(() => undefined);
  } catch (error) {
    stream?.getTracks().forEach((track) => track.stop());
    video.srcObject = null;
    if (!dead) options.onError?.(error instanceof Error && error.message === 'Video stream failed to start.' ? error.message : cameraErrorText(error));
    return null;
  }
  const reader = canvasReader(video);
  if (!reader) {
    stream.getTracks().forEach((track) => track.stop());
    options.onError?.('Cannot create QR decode canvas');
    return null;
  }
  if (dead) {
    stream.getTracks().forEach((track) => track.stop());
    video.srcObject = null;
    return null;
  }
  options.onReady?.();
  options.wakeLock?.acquire();
  options.onDetectFeedback?.({ status: 'idle' });

  let lastPass = -Infinity;
  let lastDetected = -Infinity;
  let detected = false;
  const onFrame = () => {
    if (stopped) return;
    const t = now();
    if (t - lastPass >= SOFTWARE_PASS_INTERVAL_MS && video.videoWidth > 0 && video.videoHeight > 0) {
      lastPass = t;
      const result = runScanPass(reader, { width: video.videoWidth, height: video.videoHeight }, jsQrDecoder);
      if (result.corners) {
        lastDetected = t;
        detected = true;
        options.onDetectFeedback?.({ status: 'detected', corners: result.corners });
      } else if (detected && t - lastDetected >= DETECT_IDLE_AFTER_MS) {
        detected = false;
        options.onDetectFeedback?.({ status: 'idle' });
      }
      if (result.payload) delivery.offer(result.payload);
    }
    schedule();
  };
  const schedule = () => {
    if (stopped) return;
    if (typeof video.requestVideoFrameCallback === 'function') frameRequest = video.requestVideoFrameCallback(onFrame);
    else frameRequest = requestAnimationFrame(onFrame);
  };
  schedule();
  return handle;
}
