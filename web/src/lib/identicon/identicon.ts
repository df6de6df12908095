// The identicon of an identity: a 5 × 5 picture, mirrored left to right, drawn from the SHA-256
// digest of the trimmed DID text, so one identity looks the same on every device.
//   colour k (0..3)  from bytes 3k, 3k+1, 3k+2: hue, saturation 35–55 %, lightness 45–65 %
//   cell (r, c)      bit 3r + m (m = c, or 4 − c for the two right columns) of bytes 0–1, most
//                    significant bit first; a set bit takes colour byte (15 + i mod 16) mod 4

export const IDENTICON_BACKGROUND = 'hsl(220 10% 24%)';
export const IDENTICON_PLACEHOLDER = 'hsl(220 8% 38%)';

export interface IdenticonPattern {
  colors: [string, string, string, string];
  // Five rows of five: -1 for an empty cell, else an index into `colors`.
  cells: number[][];
}

export interface IdenticonGeometry {
  inset: number;
  inner: number;
  cell: number;
  radius: number;
}

export function identiconGeometry(size: number): IdenticonGeometry {
  const inset = 2;
  const inner = size - inset * 2;
  const cell = inner / 5;
  return { inset, inner, cell, radius: cell * 0.22 };
}

function byteAt(digest: Uint8Array, index: number): number {
  const value = digest[index];
  if (value === undefined) throw new Error(`Identicon hash byte missing at index ${index}`);
  return value;
}

// The pattern of a digest (the first 30 bytes are used).
export function identiconPatternFromDigest(digest: Uint8Array): IdenticonPattern {
  const colors = [0, 1, 2, 3].map((k) => {
    const hue = Math.round((byteAt(digest, 3 * k) / 255) * 360);
    const saturation = Math.round(35 + (byteAt(digest, 3 * k + 1) / 255) * 20);
    const lightness = Math.round(45 + (byteAt(digest, 3 * k + 2) / 255) * 20);
    return `hsl(${hue} ${saturation}% ${lightness}%)`;
  }) as IdenticonPattern['colors'];
  const cells: number[][] = [];
  for (let r = 0; r < 5; r++) {
    const row: number[] = [];
    for (let c = 0; c < 5; c++) {
      const mirrored = c < 3 ? c : 4 - c;
      const bit = 3 * r + mirrored;
      const set = (byteAt(digest, Math.floor(bit / 8)) >> (7 - (bit % 8))) & 1;
      row.push(set ? byteAt(digest, 15 + (bit % 16)) % 4 : -1);
    }
    cells.push(row);
  }
  return { colors, cells };
}

export async function identiconPattern(did: string): Promise<IdenticonPattern> {
  const bytes = new TextEncoder().encode(did.trim());
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return identiconPatternFromDigest(digest);
}

export interface IdenticonSquare {
  x: number;
  y: number;
  side: number;
  radius: number;
  fill: string;
}

// The squares drawn over the background: the pattern's filled cells, or while there is no pattern
// (no DID, or its digest not ready yet) four small placeholder squares around the centre.
export function identiconSquares(size: number, pattern: IdenticonPattern | null): IdenticonSquare[] {
  const { inset, cell, radius } = identiconGeometry(size);
  const squares: IdenticonSquare[] = [];
  if (!pattern) {
    const origin = size / 2 - cell * 0.6;
    for (let r = 0; r < 2; r++) {
      for (let c = 0; c < 2; c++) {
        squares.push({
          x: origin + c * cell * 0.65,
          y: origin + r * cell * 0.65,
          side: cell * 0.45,
          radius,
          fill: IDENTICON_PLACEHOLDER,
        });
      }
    }
    return squares;
  }
  pattern.cells.forEach((row, r) =>
    row.forEach((colour, c) => {
      if (colour >= 0) {
        squares.push({ x: inset + c * cell, y: inset + r * cell, side: cell, radius, fill: pattern.colors[colour] });
      }
    }),
  );
  return squares;
}
