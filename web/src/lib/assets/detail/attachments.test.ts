import { describe, expect, it, vi } from 'vitest';
import { addFilesInOrder, ATTACHMENT_MAX_BYTES, formatAttachmentSize } from './attachments';

describe('formatAttachmentSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [ATTACHMENT_MAX_BYTES, '10.0 MB'],
  ])('%d bytes read %s', (bytes, text) => expect(formatAttachmentSize(bytes)).toBe(text));
});

describe('addFilesInOrder', () => {
  it('keeps the files saved before the first refusal and tries none after it', async () => {
    const add = vi.fn(async (name: string) => {
      if (name === 'big.pdf') throw new Error('too large');
      return { fileName: name };
    });
    const out = await addFilesInOrder(['a.png', 'big.pdf', 'c.png'], add);
    expect(out.savedNames).toEqual(['a.png']);
    expect((out.error as Error).message).toBe('too large');
    expect(add.mock.calls.map((c) => c[0])).toEqual(['a.png', 'big.pdf']);
  });
  it('saves every file in order', async () => {
    const out = await addFilesInOrder(['a', 'b'], async (n) => ({ fileName: n.toUpperCase() }));
    expect(out).toEqual({ savedNames: ['A', 'B'], error: null });
  });
});
