import { describe, expect, it } from 'vitest';

import type { BuildSettings } from '$lib/build';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

import { ExternalUrlRejectedError, checkExternalUrl, isPlausibleLocalPath } from './external';
import {
  exportBytes,
  fileNameOf,
  interceptExternalLinkClick,
  openExternalUrl,
  openFile,
  openFileWithNativeDialog,
  openTextFileWithNativeDialog,
  revealInFileManager,
  saveExportBytes,
  type FilesEnvironment,
} from './files';
import { localizedSiteUrl, siteHost, siteUrl } from './site';
import { FILE_TYPES, acceptAttribute, dialogFilters, saveFilter, type FileTypeList } from './types';

const HOST = BRIDGE_CALLS.host;

describe('file type lists', () => {
  // list -> the open dialog's filters, then the save command's filter name and extensions.
  it.each<[string, FileTypeList, { name: string; extensions: string[] }[], string, string[]]>([
    ['backupOpen', FILE_TYPES.backupOpen, [{ name: 'Obx Vault Backup', extensions: ['obxbackup'] }], 'Obx Vault Backup', ['obxbackup']],
    ['backupSave', FILE_TYPES.backupSave, [{ name: 'Obx Vault Backup', extensions: ['obxbackup'] }], 'Obx Vault Backup', ['obxbackup']],
    [
      'anyVaultFile',
      FILE_TYPES.anyVaultFile,
      [
        { name: 'Obx Vault File', extensions: ['obxbackup', 'obxshare', 'obxrecovery', 'obxlegacy'] },
        { name: 'All files', extensions: [] },
      ],
      'Obx Vault File',
      ['obxbackup', 'obxshare', 'obxrecovery', 'obxlegacy'],
    ],
    ['shareFile', FILE_TYPES.shareFile, [{ name: 'Obx Share File', extensions: ['obxshare'] }], 'Obx Share File', ['obxshare']],
    [
      'categoryTemplate',
      FILE_TYPES.categoryTemplate,
      [{ name: 'Obx Category Template', extensions: ['obxtpl'] }],
      'Obx Category Template',
      ['obxtpl'],
    ],
    ['pngImage', FILE_TYPES.pngImage, [{ name: 'PNG Image', extensions: ['png'] }], 'PNG Image', ['png']],
    ['microApp', FILE_TYPES.microApp, [{ name: 'Obx Micro-app', extensions: ['obxapp'] }], 'Obx Micro-app', ['obxapp']],
    ['csv', FILE_TYPES.csv, [{ name: 'CSV', extensions: ['csv'] }], 'CSV', ['csv']],
    ['recoveryKit', FILE_TYPES.recoveryKit, [{ name: 'Obx Recovery Kit', extensions: ['obxrecovery'] }], 'Obx Recovery Kit', ['obxrecovery']],
    ['json', FILE_TYPES.json, [{ name: 'JSON', extensions: ['json'] }], 'JSON', ['json']],
    ['empty', [], [], 'File', []],
    [
      'two entries sharing endings',
      [
        { description: 'A', accept: { 'x/a': ['.a', '..b'], 'x/b': ['b'] } },
        { description: 'B', accept: { 'x/c': ['.c', '.a'] } },
      ],
      [
        { name: 'A', extensions: ['a', 'b'] },
        { name: 'B', extensions: ['c', 'a'] },
      ],
      'A',
      ['a', 'b', 'c'],
    ],
  ])('%s', (_name, list, filters, filterName, extensions) => {
    expect(dialogFilters(list)).toEqual(filters);
    expect(saveFilter(list)).toEqual({ name: filterName, extensions });
  });

  it('covers every list', () => {
    expect(Object.keys(FILE_TYPES).sort()).toEqual(
      ['anyVaultFile', 'backupOpen', 'backupSave', 'categoryTemplate', 'csv', 'json', 'legacyFile', 'microApp', 'pngImage', 'recoveryKit', 'shareFile', 'text'].sort(),
    );
  });

  it.each<[FileTypeList, string]>([
    [FILE_TYPES.csv, 'text/csv,.csv,application/vnd.ms-excel'],
    [FILE_TYPES.backupOpen, 'application/vnd.obx.backup,.obxbackup,application/octet-stream'],
    [FILE_TYPES.anyVaultFile, ''],
    [[], ''],
  ])('the file input accepts %j as %j', (list, accept) => {
    expect(acceptAttribute(list)).toBe(accept);
  });
});

describe('external address rule', () => {
  it.each([
    ['https://obx-vault.example/help', 'https://obx-vault.example/help'],
    ['https://any.host.example:8443/x?y#z', 'https://any.host.example:8443/x?y#z'],
    ['HTTPS://Example.COM', 'https://example.com/'],
    ['http://localhost:5175/', 'http://localhost:5175/'],
    ['http://LOCALHOST/x', 'http://localhost/x'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/'],
    ['http://[::1]/', 'http://[::1]/'],
    ['http://[::1]:3000/a', 'http://[::1]:3000/a'],
  ])('allows %s', (url, href) => {
    expect(checkExternalUrl(url)).toBe(href);
  });

  it.each([
    'http://example.com/',
    'http://127.0.0.2/',
    'http://localhost.example.com/',
    'http://[::2]/',
    'ftp://files.example.com/x',
    'javascript:alert(1)',
    'file:///etc/passwd',
    'data:text/html,<b>x</b>',
    'mailto:someone@example.com',
    '/relative/path',
    'relative',
    '//example.com/x',
    '',
  ])('refuses %j', (url) => {
    expect(() => checkExternalUrl(url)).toThrow(ExternalUrlRejectedError);
  });

  it('names its error', () => {
    const err = new ExternalUrlRejectedError();
    expect(err.name).toBe('ExternalUrlRejectedError');
    expect(err.message).toBe('External URL is not allowed');
    expect(err).toBeInstanceOf(Error);
  });
});

describe('plausible local paths', () => {
  it.each<[string, boolean]>([
    ['/home/me/vault.obxbackup', true],
    ['  /tmp/x  ', true],
    ['C:\\Users\\me\\x', true],
    ['d:/data/x', true],
    ['\\\\server\\share\\x', true],
    ['', false],
    ['   ', false],
    ['relative/x', false],
    ['C:relative', false],
    ['CD:\\x', false],
    ['/tmp/a\nb', false],
    ['/tmp/a\rb', false],
    ['/tmp/a\0b', false],
    ['\\single', false],
    ['~/x', false],
  ])('%j -> %s', (path, plausible) => {
    expect(isPlausibleLocalPath(path)).toBe(plausible);
  });
});

describe('site addresses', () => {
  const base: Pick<
    BuildSettings,
    'PUBLIC_MARKETING_SITE_URL' | 'PUBLIC_API_URL' | 'environment' | 'productionSiteUrl' | 'stagingApiHost' | 'stagingSiteHost'
  > = {
    PUBLIC_MARKETING_SITE_URL: '',
    PUBLIC_API_URL: '',
    environment: 'production',
    productionSiteUrl: 'https://www.obx-vault.example',
    stagingApiHost: 'api.staging.obx-vault.example',
    stagingSiteHost: 'www.staging.obx-vault.example',
  };

  // settings, path, language -> address
  it.each<[string, Partial<typeof base>, string, string, string]>([
    ['production', {}, '/help', 'en', 'https://www.obx-vault.example/help'],
    ['production, zh-TW', {}, '/help', 'zh-TW', 'https://www.obx-vault.example/zh-TW/help'],
    ['production, zh-CN', {}, '/help', 'zh-CN', 'https://www.obx-vault.example/help'],
    ['production, ja', {}, '/terms', 'ja', 'https://www.obx-vault.example/terms'],
    ['prod spelled short', { environment: ' PROD ' }, 'privacy', 'en', 'https://www.obx-vault.example/privacy'],
    ['development', { environment: 'development' }, '/contact', 'de', 'http://localhost:5175/contact'],
    ['unknown environment reads as development', { environment: 'qa' }, '/', 'en', 'http://localhost:5175/'],
    ['development, zh-TW', { environment: 'development' }, '/', 'zh-TW', 'http://localhost:5175/zh-TW/'],
    [
      'setting wins, trailing slash dropped',
      { environment: 'staging', PUBLIC_MARKETING_SITE_URL: 'https://site.test.example/' },
      '/open-source',
      'zh-TW',
      'https://site.test.example/zh-TW/open-source',
    ],
    [
      'setting wins in production too',
      { PUBLIC_MARKETING_SITE_URL: 'https://mirror.example' },
      'help',
      'fr',
      'https://mirror.example/help',
    ],
    [
      'staging derives from the staging API',
      { environment: 'staging', PUBLIC_API_URL: 'https://api.staging.obx-vault.example/' },
      '/help',
      'en',
      'https://www.staging.obx-vault.example/help',
    ],
    [
      'staging API with a path and port',
      { environment: 'staging', PUBLIC_API_URL: 'https://API.staging.obx-vault.example:8443/v1/' },
      '/help',
      'ko',
      'https://www.staging.obx-vault.example:8443/help',
    ],
  ])('%s', (_name, settings, path, language, want) => {
    expect(localizedSiteUrl(path, language, { ...base, ...settings })).toBe(want);
  });

  it('siteUrl never prefixes the language and siteHost is the base host', () => {
    expect(siteUrl('/help/backup-recovery', base)).toBe('https://www.obx-vault.example/help/backup-recovery');
    expect(siteHost(base)).toBe('www.obx-vault.example');
    expect(siteHost({ ...base, environment: 'development' })).toBe('localhost:5175');
  });

  it.each([
    ['no API address', ''],
    ['another API host', 'https://api.obx-vault.example'],
    ['an API address that is no address', 'not a url'],
  ])('a staging build with %s fails naming both settings', (_name, api) => {
    const settings = { ...base, environment: 'staging', PUBLIC_API_URL: api };
    for (const run of [() => siteUrl('/help', settings), () => siteHost(settings)]) {
      expect(run).toThrow(/PUBLIC_MARKETING_SITE_URL.*PUBLIC_API_URL/);
    }
  });
});

// A files environment that records what it is asked and answers the host commands from a table.
function fakeEnvironment(window: boolean, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const log: string[] = [];
  const env: FilesEnvironment & { log: string[] } = {
    log,
    window,
    async call<T>(command: string, args: Record<string, unknown>): Promise<T> {
      log.push(`${command} ${JSON.stringify(args)}`);
      const answer = answers[command];
      if (!answer) throw { code: null, message: `Command ${command} not allowed` };
      return (await answer(args)) as T;
    },
    skipBlurOnce: () => void log.push('skip blur once'),
    endSkipBlur: () => void log.push('end skip blur'),
    openPage: (url) => void log.push(`new page ${url}`),
    download: (name, bytes, mime) => void log.push(`download ${name} ${mime} [${[...bytes].join(',')}]`),
    pickFile: async (accept) => {
      log.push(`file input ${accept}`);
      return new File([new Uint8Array([104, 105])], 'picked.csv');
    },
  };
  return env;
}

describe('opening files', () => {
  const filters = JSON.stringify(dialogFilters(FILE_TYPES.csv));

  it('the window asks the native dialog, then reads the chosen path', async () => {
    const env = fakeEnvironment(true, {
      [HOST.dialogOpen]: () => 'C:\\Users\\me\\people.csv',
      [HOST.fsReadFile]: () => [104, 105, 0xe2, 0x82, 0xac],
    });
    expect(await openTextFileWithNativeDialog(FILE_TYPES.csv, env)).toEqual({ name: 'people.csv', text: 'hi€' });
    expect(env.log).toEqual([
      'skip blur once',
      `${HOST.dialogOpen} {"multiple":false,"filters":${filters}}`,
      'end skip blur',
      `${HOST.fsReadFile} {"path":"C:\\\\Users\\\\me\\\\people.csv"}`,
    ]);
  });

  it.each<[string, () => unknown, null | 'throws']>([
    ['a cancelled dialog', () => null, null],
    ['a list answer', () => ['/a.csv', '/b.csv'], null],
    ['an empty answer', () => '', null],
    ['an error naming cancel', () => Promise.reject({ code: null, message: 'Dialog Cancelled by user' }), null],
    ['an error naming abort', () => Promise.reject(new Error('ABORTED')), null],
    ['another error', () => Promise.reject(new Error('dialog exploded')), 'throws'],
  ])('%s gives nothing, never a read', async (_name, answer, outcome) => {
    const env = fakeEnvironment(true, { [HOST.dialogOpen]: answer, [HOST.fsReadFile]: () => [1] });
    const opened = openFileWithNativeDialog(FILE_TYPES.csv, env);
    if (outcome === 'throws') await expect(opened).rejects.toThrow('dialog exploded');
    else expect(await opened).toBeNull();
    expect(env.log.some((line) => line.startsWith(HOST.fsReadFile))).toBe(false);
    // Whatever the answer, the skip-once flag is not left for the next real focus loss.
    expect(env.log.at(-1)).toBe('end skip blur');
  });

  it('a read failure after the dialog reaches the caller', async () => {
    const env = fakeEnvironment(true, {
      [HOST.dialogOpen]: () => '/home/me/a.csv',
      [HOST.fsReadFile]: () => Promise.reject({ code: null, message: 'forbidden path: /home/me/a.csv' }),
    });
    await expect(openFileWithNativeDialog(FILE_TYPES.csv, env)).rejects.toEqual({
      code: null,
      message: 'forbidden path: /home/me/a.csv',
    });
  });

  it('outside the window the native dialog gives nothing and the browser takes the file input', async () => {
    const env = fakeEnvironment(false);
    expect(await openFileWithNativeDialog(FILE_TYPES.csv, env)).toBeNull();
    expect(env.log).toEqual([]);
    expect(await openFile(FILE_TYPES.csv, env)).toEqual({ name: 'picked.csv', bytes: new Uint8Array([104, 105]) });
    expect(env.log).toEqual(['skip blur once', `file input ${acceptAttribute(FILE_TYPES.csv)}`, 'end skip blur']);
  });

  it.each([
    ['/home/me/a.obxbackup', 'a.obxbackup'],
    ['C:\\x\\b.csv', 'b.csv'],
    ['plain', 'plain'],
  ])('the name of %j is %j', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe('saving files', () => {
  const bytes = new Uint8Array([0, 1, 2, 250, 255]);

  it.each<[string, () => unknown, string]>([
    ['a path', () => '/home/me/x.csv', '{"result":"saved","path":"/home/me/x.csv"}'],
    ['an empty text', () => '', '{"result":"cancelled"}'],
    ['null', () => null, '{"result":"cancelled"}'],
    ['an error naming cancel', () => Promise.reject(new Error('Save cancelled')), '{"result":"cancelled"}'],
  ])('the save command answering %s', async (_name, answer, want) => {
    const env = fakeEnvironment(true, { [HOST.saveBytesFile]: answer });
    expect(JSON.stringify(await saveExportBytes({ suggestedName: 'x.csv', types: FILE_TYPES.csv, bytes }, env))).toBe(want);
    expect(env.log).toEqual([
      'skip blur once',
      `${HOST.saveBytesFile} {"defaultName":"x.csv","filterName":"CSV","extensions":["csv"],"contents":"AAEC+v8="}`,
      'end skip blur',
    ]);
  });

  it('an empty type list sends "File" and no extension', async () => {
    const env = fakeEnvironment(true, { [HOST.saveBytesFile]: () => '/x' });
    await saveExportBytes({ suggestedName: 'x', types: [], bytes: new Uint8Array() }, env);
    expect(env.log[1]).toBe(`${HOST.saveBytesFile} {"defaultName":"x","filterName":"File","extensions":[],"contents":""}`);
  });

  it('other save errors reach the caller', async () => {
    const env = fakeEnvironment(true, { [HOST.saveBytesFile]: () => Promise.reject(new Error('disk full')) });
    await expect(saveExportBytes({ suggestedName: 'x', types: [], bytes }, env)).rejects.toThrow('disk full');
    expect(env.log.at(-1)).toBe('end skip blur');
  });

  it('large files go over in Base64 whole', async () => {
    const big = new Uint8Array(200_000).map((_, i) => i % 256);
    let sent = '';
    const env = fakeEnvironment(true, {
      [HOST.saveBytesFile]: (args) => {
        sent = String(args.contents);
        return '/x';
      },
    });
    await saveExportBytes({ suggestedName: 'x', types: [], bytes: big }, env);
    const back = atob(sent);
    expect(back.length).toBe(big.length);
    expect([...big].every((b, i) => back.charCodeAt(i) === b)).toBe(true);
  });

  it('outside the window saving is unsupported and an export downloads', async () => {
    const env = fakeEnvironment(false);
    expect(await saveExportBytes({ suggestedName: 'x.json', types: FILE_TYPES.json, bytes }, env)).toEqual({ result: 'unsupported' });
    expect(await exportBytes({ suggestedName: 'x.json', types: FILE_TYPES.json, bytes, mime: 'application/json' }, env)).toEqual({
      result: 'downloaded',
    });
    expect(await exportBytes({ suggestedName: 'y.bin', types: [], bytes: new Uint8Array([7]) }, env)).toEqual({ result: 'downloaded' });
    expect(env.log).toEqual(['download x.json application/json [0,1,2,250,255]', 'download y.bin application/octet-stream [7]']);
  });

  it('in the window an export saves and a cancel downloads nothing', async () => {
    const env = fakeEnvironment(true, { [HOST.saveBytesFile]: () => null });
    expect(await exportBytes({ suggestedName: 'x', types: [], bytes }, env)).toEqual({ result: 'cancelled' });
    expect(env.log.some((line) => line.startsWith('download'))).toBe(false);
  });
});

describe('external links', () => {
  it('the window hands the checked address to the opener; the browser opens a new page', async () => {
    const window = fakeEnvironment(true, { [HOST.openerOpenUrl]: () => null });
    await openExternalUrl('HTTPS://Example.com/a', window);
    expect(window.log).toEqual([`${HOST.openerOpenUrl} {"url":"https://example.com/a"}`]);
    const browser = fakeEnvironment(false);
    await openExternalUrl('https://example.com/a', browser);
    expect(browser.log).toEqual(['new page https://example.com/a']);
  });

  it('a refused address never reaches the opener; the opener scope refusal propagates', async () => {
    const window = fakeEnvironment(true, {
      [HOST.openerOpenUrl]: () => Promise.reject({ code: null, message: 'Not allowed to open url https://x.example/' }),
    });
    await expect(openExternalUrl('javascript:alert(1)', window)).rejects.toBeInstanceOf(ExternalUrlRejectedError);
    expect(window.log).toEqual([]);
    await expect(openExternalUrl('https://x.example/', window)).rejects.toEqual({
      code: null,
      message: 'Not allowed to open url https://x.example/',
    });
  });

  it('link clicks are taken over in the window only, and refusals are dropped', async () => {
    const prevented: string[] = [];
    const click = (name: string) => ({ preventDefault: () => void prevented.push(name) });
    const window = fakeEnvironment(true, { [HOST.openerOpenUrl]: () => null });
    interceptExternalLinkClick(click('window'), 'https://example.com/', window);
    interceptExternalLinkClick(click('window refused'), 'ftp://example.com/', window);
    const browser = fakeEnvironment(false);
    interceptExternalLinkClick(click('browser'), 'https://example.com/', browser);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(prevented).toEqual(['window', 'window refused']);
    expect(window.log).toEqual([`${HOST.openerOpenUrl} {"url":"https://example.com/"}`]);
    expect(browser.log).toEqual([]);
  });

  it('reveal asks the opener for plausible paths in the window and ignores failures', async () => {
    const window = fakeEnvironment(true, { [HOST.openerRevealItemInDir]: () => Promise.reject(new Error('No such file')) });
    await revealInFileManager(' /home/me/x.obxbackup ', window);
    await revealInFileManager('relative/x', window);
    const browser = fakeEnvironment(false);
    await revealInFileManager('/home/me/x', browser);
    expect(window.log).toEqual([`${HOST.openerRevealItemInDir} {"path":"/home/me/x.obxbackup"}`]);
    expect(browser.log).toEqual([]);
  });
});
