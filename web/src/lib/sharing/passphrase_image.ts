// The passphrase hand-over image: a PNG 720 px wide on white with 48 px side and 56 px top and
// bottom margins; the secret centred in a 48 px monospace font of weight 600 (#111827) on 56 px
// lines, broken by character to fit 624 px; a gap of 32; the hint in a 22 px font (#4b5563) on
// 28 px lines, broken by word; a gap of 32; the watermark in a 20 px font of weight 500 (#9ca3af)
// on a 28 px line.

export const IMAGE_WIDTH = 720;
const SIDE = 48;
const TOP_BOTTOM = 56;
const TEXT_WIDTH = IMAGE_WIDTH - 2 * SIDE;
const SECRET = { font: '600 48px ui-monospace, "DejaVu Sans Mono", monospace', line: 56, color: '#111827' };
const HINT = { font: '22px ui-sans-serif, "DejaVu Sans", sans-serif', line: 28, color: '#4b5563' };
const MARK = { font: '500 20px ui-sans-serif, "DejaVu Sans", sans-serif', line: 28, color: '#9ca3af' };
const GAP = 32;

export const EMPTY_SECRET_TEXT = 'Passphrase image requires a non-empty secret.';
export const RENDER_FAILED_TEXT = 'Could not render passphrase image.';

type Measure = (text: string) => number;

// Lines of at most `width`, broken between characters.
export function wrapByCharacter(text: string, width: number, measure: Measure): string[] {
  const lines: string[] = [];
  let line = '';
  for (const ch of [...text]) {
    if (line && measure(line + ch) > width) {
      lines.push(line);
      line = ch;
    } else line += ch;
  }
  if (line) lines.push(line);
  return lines;
}

// Lines of at most `width`, broken between words (a word wider than the line stands alone).
export function wrapByWord(text: string, width: number, measure: Measure): string[] {
  const lines: string[] = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    const next = line ? `${line} ${word}` : word;
    if (line && measure(next) > width) {
      lines.push(line);
      line = word;
    } else line = next;
  }
  if (line) lines.push(line);
  return lines;
}

export interface ImageLayout {
  height: number;
  secretLines: string[];
  hintLines: string[];
}

export function layoutPassphraseImage(secret: string, hint: string, measureSecret: Measure, measureHint: Measure): ImageLayout {
  const secretLines = wrapByCharacter(secret, TEXT_WIDTH, measureSecret);
  const hintLines = hint.trim() ? wrapByWord(hint, TEXT_WIDTH, measureHint) : [];
  const height =
    TOP_BOTTOM + secretLines.length * SECRET.line + (hintLines.length ? GAP + hintLines.length * HINT.line : 0) + GAP + MARK.line + TOP_BOTTOM;
  return { height, secretLines, hintLines };
}

export const passphraseImageFileName = (nowMs: number) => `obx-passphrase-${nowMs}.png`;

// Draws the image and answers its PNG bytes.
export async function renderPassphraseImage(
  secret: string,
  hint: string,
  watermark: string,
  makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas'),
): Promise<Uint8Array> {
  if (!secret.trim()) throw new Error(EMPTY_SECRET_TEXT);
  const canvas = makeCanvas();
  const context = canvas.getContext('2d');
  if (!context) throw new Error(RENDER_FAILED_TEXT);
  const measureWith = (font: string) => (text: string) => {
    context.font = font;
    return context.measureText(text).width;
  };
  const layout = layoutPassphraseImage(secret, hint, measureWith(SECRET.font), measureWith(HINT.font));
  canvas.width = IMAGE_WIDTH;
  canvas.height = layout.height;
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.textAlign = 'center';
  context.textBaseline = 'middle';
  let y = TOP_BOTTOM;
  const draw = (lines: string[], style: { font: string; line: number; color: string }) => {
    context.font = style.font;
    context.fillStyle = style.color;
    for (const line of lines) {
      context.fillText(line, IMAGE_WIDTH / 2, y + style.line / 2);
      y += style.line;
    }
  };
  draw(layout.secretLines, SECRET);
  if (layout.hintLines.length) {
    y += GAP;
    draw(layout.hintLines, HINT);
  }
  y += GAP;
  draw([watermark], MARK);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error(RENDER_FAILED_TEXT);
  return new Uint8Array(await blob.arrayBuffer());
}
