// A note body as HTML: Markdown (with tables, strikethrough and autolinks, single line breaks kept)
// rendered synchronously, then sanitised down to headings up to level 3, paragraphs, lists, emphasis,
// links and line breaks, with only href, target and rel kept. Elements outside that set leave their
// text behind (script and style leave nothing); links whose address could run script lose it. Only
// the sanitised text is ever placed into the page.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const NOTE_TAGS = ['h1', 'h2', 'h3', 'p', 'ul', 'ol', 'li', 'strong', 'em', 'a', 'br'];
const NOTE_ATTRIBUTES = ['href', 'target', 'rel'];

const markdown = new Marked({ gfm: true, breaks: true, async: false });

export function renderNoteMarkdown(text: string): string {
  if (text.trim() === '') return '';
  const html = markdown.parse(text, { async: false });
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS: NOTE_TAGS,
    ALLOWED_ATTR: NOTE_ATTRIBUTES,
    ALLOW_DATA_ATTR: false,
  });
}
