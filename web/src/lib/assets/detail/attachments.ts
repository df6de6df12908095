// The attachments panel's rules that need no screen: how a size reads, which files the picker
// offers, and the add loop (one file after another, stopping at the first refusal and keeping what
// was saved before it).

export const ATTACHMENT_MAX_BYTES = 10_485_760;
export const ATTACHMENT_ACCEPT = '.pdf,.jpg,.jpeg,.png,.webp,.gif,application/pdf,image/jpeg,image/png,image/webp,image/gif';
export const ATTACHMENT_FILE_TYPES = [
  {
    description: 'PDF or image',
    accept: {
      'application/pdf': ['.pdf'],
      'image/jpeg': ['.jpg', '.jpeg'],
      'image/png': ['.png'],
      'image/webp': ['.webp'],
      'image/gif': ['.gif'],
    },
  },
] as const;

// Under 1,024 bytes the byte count, under 1 MiB KiB with one decimal, else MiB with one decimal.
export function formatAttachmentSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export const isImageMime = (mimeType: string) => mimeType.startsWith('image/');

export interface AddOutcome {
  savedNames: string[];
  // The first refusal; the files after it were not tried.
  error: unknown;
}

export async function addFilesInOrder<F>(
  files: readonly F[],
  add: (file: F) => Promise<{ fileName: string }>,
): Promise<AddOutcome> {
  const savedNames: string[] = [];
  for (const file of files) {
    try {
      savedNames.push((await add(file)).fileName);
    } catch (error) {
      return { savedNames, error };
    }
  }
  return { savedNames, error: null };
}
