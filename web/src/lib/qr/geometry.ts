// Where each decoding attempt looks in a camera frame and how large it draws it. One software pass
// tries the attempts in ATTEMPT_ORDER and stops at the first that reads a code: the centre crops come
// first (a code held up to the camera sits there), the whole frame and the contrast-raised frame last.

export const MAX_DECODE_EDGE = 1600;
export const MIN_CROP_EDGE = 1280;
export const CONTRAST_BOOST = 1.2;

export interface FrameAttempt {
  // Share of the frame's width and height kept around its centre.
  region: number;
  square: boolean;
  contrast: number | null;
}

export const FRAME_ATTEMPTS: readonly FrameAttempt[] = [
  { region: 1, square: false, contrast: null },
  { region: 1, square: true, contrast: null },
  { region: 0.72, square: false, contrast: null },
  { region: 0.72, square: true, contrast: null },
  { region: 0.52, square: false, contrast: null },
  { region: 0.52, square: true, contrast: null },
  { region: 1, square: false, contrast: CONTRAST_BOOST },
  { region: 1, square: true, contrast: CONTRAST_BOOST },
];

export const ATTEMPT_ORDER: readonly number[] = [4, 5, 2, 3, 0, 1, 6, 7];

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

// The part of a `width` x `height` frame that an attempt draws.
export function attemptSource(attempt: FrameAttempt, width: number, height: number): Rect {
  let w = attempt.region >= 1 ? width : width * attempt.region;
  let h = attempt.region >= 1 ? height : height * attempt.region;
  if (attempt.square) w = h = Math.min(w, h);
  return { x: (width - w) / 2, y: (height - h) / 2, width: w, height: h };
}

// The drawn size of a source region: never more than 1600 px on the long edge; a crop smaller than
// 1280 px is raised to 1280 px so that the decoder sees its modules large enough.
export function scaledSize(width: number, height: number, isCrop: boolean): { width: number; height: number } {
  const longEdge = Math.max(width, height);
  if (longEdge <= 0) return { width: 1, height: 1 };
  let factor = Math.min(1, MAX_DECODE_EDGE / longEdge);
  if (isCrop && longEdge < MIN_CROP_EDGE) factor = MIN_CROP_EDGE / longEdge;
  factor = Math.min(factor, MAX_DECODE_EDGE / longEdge);
  return {
    width: Math.max(1, Math.round(width * factor)),
    height: Math.max(1, Math.round(height * factor)),
  };
}

// A point found in the drawn image, in the video's own pixel coordinates.
export function toVideoPoint(point: Point, source: Rect, drawn: { width: number; height: number }): Point {
  return {
    x: source.x + point.x * (source.width / drawn.width),
    y: source.y + point.y * (source.height / drawn.height),
  };
}

// Video coordinates to the viewport the video is shown in with cover fit: the larger of the two scales,
// the overflow centred.
export function toViewportPoint(point: Point, video: { width: number; height: number }, viewport: { width: number; height: number }): Point {
  if (video.width <= 0 || video.height <= 0) return { x: 0, y: 0 };
  const scale = Math.max(viewport.width / video.width, viewport.height / video.height);
  const offsetX = (viewport.width - video.width * scale) / 2;
  const offsetY = (viewport.height - video.height * scale) / 2;
  return { x: offsetX + point.x * scale, y: offsetY + point.y * scale };
}
