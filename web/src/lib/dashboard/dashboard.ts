// What the dashboard derives from the vault's counts and category options.
import type { CategoryOption } from '$lib/items/editor/category_tabs';

// Holder-wallet passes are counted in their own category and again under this virtual key.
export const PROGRAM_COUNT_KEY = 'program';
export const REPLICA_IMPORT_PROMPT_KEY = 'obx:replicaEnrollImportPrompt';

// Every live record once: the per-category counts without the virtual `program` key.
export function dashboardTotal(counts: Readonly<Record<string, number>>): number {
  return Object.entries(counts).reduce((sum, [key, n]) => (key === PROGRAM_COUNT_KEY || !Number.isFinite(n) ? sum : sum + n), 0);
}

export interface CategoryCard {
  id: string;
  href: string;
  label: string;
  description: string;
  count: number;
}

// One card per category option: its label (else its label key's text, else the id), its description
// (else its description key's text, else the category's catalogue description) and its count.
export function categoryCards(
  options: readonly CategoryOption[],
  counts: Readonly<Record<string, number>>,
  translate: (key: string) => string,
): CategoryCard[] {
  return options.map((option) => ({
    id: option.id,
    href: `/assets/${encodeURIComponent(option.id)}`,
    label: option.label || (option.labelKey ? translate(option.labelKey) : '') || option.id,
    description:
      option.description || (option.descriptionKey ? translate(option.descriptionKey) : '') || translate(`category.${option.id}.description`),
    count: counts[option.id] ?? 0,
  }));
}
