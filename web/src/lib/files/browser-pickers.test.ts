import { describe, expect, it } from 'vitest';

import { canUseBrowserSavePicker, openTextWithBrowserPicker, saveWithBrowserPicker, type PickerScope } from './browser-pickers';
import { FILE_TYPES } from './types';

function abort(): Error {
  const err = new Error('The user aborted a request.');
  err.name = 'AbortError';
  return err;
}

// A scope whose pickers record what they were asked and answer as the case says.
function fakeScope(answer: 'pick' | 'abort' | 'fail' | 'write fails', secure = true) {
  const log: string[] = [];
  const scope: PickerScope = {
    isSecureContext: secure,
    async showSaveFilePicker(options) {
      log.push(`save picker ${JSON.stringify(options)}`);
      if (answer === 'abort') throw abort();
      if (answer === 'fail') throw new Error('picker broke');
      return {
        getFile: async () => new File([], 'x'),
        createWritable: async () => ({
          write: async (data) => {
            if (answer === 'write fails') throw new Error('disk full');
            log.push(`write ${(data as Uint8Array).length}`);
          },
          close: async () => void log.push('close'),
          abort: async () => void log.push('abort'),
        }),
      };
    },
    async showOpenFilePicker(options) {
      log.push(`open picker ${JSON.stringify(options)}`);
      if (answer === 'abort') throw abort();
      return [{ getFile: async () => new File(['a,b\n'], 'people.csv'), createWritable: async () => ({ write: async () => {}, close: async () => {} }) }];
    },
  };
  return { scope, log };
}

describe('browser pickers', () => {
  const bytes = new Uint8Array([1, 2, 3]);

  it('are offered only in a secure context that has them', () => {
    expect(canUseBrowserSavePicker(fakeScope('pick').scope)).toBe(true);
    expect(canUseBrowserSavePicker(fakeScope('pick', false).scope)).toBe(false);
    expect(canUseBrowserSavePicker({ isSecureContext: true })).toBe(false);
  });

  it.each<[string, 'pick' | 'abort', string, string[]]>([
    ['a picked place is written and closed', 'pick', 'saved', ['write 3', 'close']],
    ['an aborted picker is a cancel', 'abort', 'cancelled', []],
  ])('%s', async (_name, answer, result, rest) => {
    const { scope, log } = fakeScope(answer);
    expect(await saveWithBrowserPicker({ suggestedName: 'v.obxbackup', types: FILE_TYPES.anyVaultFile, bytes }, scope)).toEqual({ result });
    // The catch-all entry is left to the picker.
    expect(log[0]).toBe(
      'save picker {"suggestedName":"v.obxbackup","types":[{"description":"Obx Vault File","accept":{"application/vnd.obx.backup":[".obxbackup"],"application/octet-stream":[".obxshare",".obxbackup",".obxrecovery",".obxlegacy"]}}]}',
    );
    expect(log.slice(1)).toEqual(rest);
  });

  it('other picker errors reach the caller; a failed write closes its writable', async () => {
    await expect(saveWithBrowserPicker({ suggestedName: 'x', types: [], bytes }, fakeScope('fail').scope)).rejects.toThrow('picker broke');
    const failing = fakeScope('write fails');
    await expect(saveWithBrowserPicker({ suggestedName: 'x', types: [], bytes }, failing.scope)).rejects.toThrow('disk full');
    expect(failing.log.slice(1)).toEqual(['abort']);
    expect(await saveWithBrowserPicker({ suggestedName: 'x', types: [], bytes }, { isSecureContext: true })).toEqual({ result: 'unsupported' });
  });

  it('opens one file as text, and nothing when aborted', async () => {
    expect(await openTextWithBrowserPicker(FILE_TYPES.csv, fakeScope('pick').scope)).toEqual({ name: 'people.csv', text: 'a,b\n' });
    expect(await openTextWithBrowserPicker(FILE_TYPES.csv, fakeScope('abort').scope)).toBeNull();
  });
});
