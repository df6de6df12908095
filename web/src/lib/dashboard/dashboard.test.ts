import { describe, expect, it } from 'vitest';
import { categoryCards, dashboardTotal } from './dashboard';

describe('the dashboard counts', () => {
  it.each([
    ['no records', {}, 0],
    ['a pass counts once, in its own category', { note: 2, pass: 1, program: 1 }, 3],
    ['only passes', { pass: 2, program: 2 }, 2],
    ['several categories', { note: 1, bank: 4, credential: 3 }, 8],
  ])('%s', (_name, counts: Record<string, number>, total) => {
    expect(dashboardTotal(counts)).toBe(total);
  });

  it('draws a card per option with its count, label and description in their order of preference', () => {
    const translate = (key: string) => (key === 'category.note.description' ? 'Notes text' : key === 'custom.label' ? 'Custom' : '');
    expect(
      categoryCards(
        [
          { id: 'note' },
          { id: 'mine', labelKey: 'custom.label', description: 'My own' },
          { id: 'bare', label: 'Bare' },
        ],
        { note: 2, program: 5 },
        translate,
      ),
    ).toEqual([
      { id: 'note', href: '/assets/note', label: 'note', description: 'Notes text', count: 2 },
      { id: 'mine', href: '/assets/mine', label: 'Custom', description: 'My own', count: 0 },
      { id: 'bare', href: '/assets/bare', label: 'Bare', description: '', count: 0 },
    ]);
  });
});
