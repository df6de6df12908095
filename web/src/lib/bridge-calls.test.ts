// The page's grants are exactly the names of bridge-calls.json (the program's grant test reads it), so
// the table must be exactly what the page sends: every call takes its name from the table, and every
// name of the table is used.
import { describe, expect, it } from 'vitest';
import BRIDGE_CALLS from './bridge-calls.json';

// Every source of the page except tests and the bridge itself (which carries the calls, names none).
const SOURCES = import.meta.glob(['/src/**/*.ts', '/src/**/*.svelte', '!/src/**/*.test.ts', '!/src/lib/bridge.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

function pageSources(): { file: string; text: string }[] {
  return Object.entries(SOURCES).map(([file, text]) => ({ file, text }));
}

// How a call may name its command: a key of the table, through one of the table's three names.
const TABLE_REFERENCE = /^(?:COMMANDS|HOST_COMMANDS|BRIDGE_CALLS\.(?:engine|host))\.(\w+)$|^ENGINE_LOCALE_COMMAND$/;

function firstArguments(text: string): string[] {
  return [...text.matchAll(/\binvoke\s*(?:<[^>()]*(?:<[^>]*>)?[^>()]*>)?\s*\(\s*([^,)]+)/g)].map((m) => m[1].trim());
}

describe('the table of bridge calls', () => {
  const sources = pageSources();
  const keys = new Set([...Object.keys(BRIDGE_CALLS.engine), ...Object.keys(BRIDGE_CALLS.host)]);

  it('finds the page sources', () => {
    expect(sources.some((s) => s.file === '/src/lib/vault/engine.ts')).toBe(true);
    expect(sources.some((s) => s.file.endsWith('.svelte'))).toBe(true);
    expect(sources.some((s) => s.file === '/src/lib/bridge.ts' || s.file.endsWith('.test.ts'))).toBe(false);
  });

  it('names every command a call sends', () => {
    const offending: string[] = [];
    for (const { file, text } of sources) {
      if (/\binvoke\s+as\b/.test(text)) offending.push(`${file}: renames invoke`);
      for (const argument of firstArguments(text)) {
        const match = TABLE_REFERENCE.exec(argument);
        if (!match) offending.push(`${file}: invoke(${argument}) does not take its name from the table`);
        else if (match[1] && !keys.has(match[1])) offending.push(`${file}: ${argument} is not in the table`);
      }
    }
    expect(offending).toEqual([]);
  });

  it('lists only names the page uses', () => {
    const all = sources.map((s) => s.text).join('\n');
    const unused = [...keys].filter(
      (key) => !new RegExp(`(?:COMMANDS|\\.engine|\\.host)\\.${key}\\b`).test(all),
    );
    expect(unused).toEqual([]);
  });

  it('holds page events too: a page that emits needs the event service in the table', () => {
    const emitting = sources.filter(({ text }) => /import\s*\{[^}]*\bemit\b[^}]*\}\s*from\s*'\$lib\/bridge'/.test(text));
    const hostNames: string[] = Object.values(BRIDGE_CALLS.host);
    if (emitting.length > 0) expect(hostNames).toContain('plugin:event|emit');
    else expect(hostNames).not.toContain('plugin:event|emit');
  });

  it('names each command once, in its group', () => {
    const engine: string[] = Object.values(BRIDGE_CALLS.engine);
    const host: string[] = Object.values(BRIDGE_CALLS.host);
    expect(new Set([...engine, ...host]).size).toBe(engine.length + host.length);
    for (const name of engine) expect(name).toMatch(/^[a-z][A-Za-z0-9]*\.[a-z][A-Za-z0-9]*$/);
    for (const name of host) expect(name).toMatch(/^(?:[a-z]+(?:_[a-z]+)+|plugin:[a-z-]+\|[a-z_]+)$/);
  });
});
