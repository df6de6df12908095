import { describe, expect, it } from 'vitest';

import { createPrivacyBlurGuard, PRIVACY_BLUR_CLASS, type BlurTarget } from './blur-guard';
import { isBrowserMode, isHost, isHostDesktop, isHostMobile, isHostWindow } from './index';

function fakeRoot(): BlurTarget & { classes: Set<string> } {
  const classes = new Set<string>([PRIVACY_BLUR_CLASS]);
  return { classes, classList: { remove: (name: string) => void classes.delete(name) } };
}

describe('host', () => {
  const window = { webkit: { messageHandlers: { obx: { postMessage() {} } } } };
  it.each([
    ['desktop window', window, { host: true, desktop: true, mobile: false, window: true, browser: false }],
    ['browser mode', {}, { host: true, desktop: true, mobile: false, window: false, browser: true }],
    ['web view without the handler', { webkit: { messageHandlers: {} } }, { host: true, desktop: true, mobile: false, window: false, browser: true }],
  ])('%s', (_name, env, want) => {
    expect({
      host: isHost(env),
      desktop: isHostDesktop(env),
      mobile: isHostMobile(env),
      window: isHostWindow(env),
      browser: isBrowserMode(env),
    }).toEqual(want);
  });
});

describe('privacy blur guard', () => {
  type Step = 'beginPrompt' | 'endPrompt' | 'beginHosting' | 'endHosting' | 'skipOnce' | 'shouldSkip';
  // Each case: the steps in order and the answers of its `shouldSkip` steps.
  it.each<[string, Step[], boolean[]]>([
    ['nothing held', ['shouldSkip'], [false]],
    ['skip once answers once', ['skipOnce', 'shouldSkip', 'shouldSkip'], [true, false]],
    ['skip once twice is still one skip', ['skipOnce', 'skipOnce', 'shouldSkip', 'shouldSkip'], [true, false]],
    ['a prompt holds every loss', ['beginPrompt', 'shouldSkip', 'shouldSkip', 'endPrompt', 'shouldSkip'], [true, true, false]],
    ['nested prompts need both ends', ['beginPrompt', 'beginPrompt', 'endPrompt', 'shouldSkip', 'endPrompt', 'shouldSkip'], [true, false]],
    ['extra prompt ends never go below zero', ['endPrompt', 'endPrompt', 'beginPrompt', 'shouldSkip', 'endPrompt', 'shouldSkip'], [true, false]],
    ['hosting holds every loss', ['beginHosting', 'shouldSkip', 'shouldSkip', 'endHosting', 'shouldSkip'], [true, true, false]],
    ['extra hosting ends never go below zero', ['endHosting', 'beginHosting', 'shouldSkip', 'endHosting', 'shouldSkip'], [true, false]],
    ['skip once survives a prompt', ['skipOnce', 'beginPrompt', 'shouldSkip', 'endPrompt', 'shouldSkip', 'shouldSkip'], [true, true, false]],
    ['hosting and prompt together', ['beginHosting', 'beginPrompt', 'endPrompt', 'shouldSkip', 'endHosting', 'shouldSkip'], [true, false]],
  ])('%s', (_name, steps, want) => {
    const guard = createPrivacyBlurGuard(() => null);
    const answers: boolean[] = [];
    for (const step of steps) {
      if (step === 'shouldSkip') answers.push(guard.shouldSkip());
      else guard[step]();
    }
    expect(answers).toEqual(want);
  });

  it('ending a prompt and removeBlur take the blur class off; the others leave it', () => {
    const root = fakeRoot();
    const guard = createPrivacyBlurGuard(() => root);
    guard.beginPrompt();
    guard.beginHosting();
    guard.endHosting();
    guard.skipOnce();
    expect(root.classes.has(PRIVACY_BLUR_CLASS)).toBe(true);
    guard.endPrompt();
    expect(root.classes.has(PRIVACY_BLUR_CLASS)).toBe(false);
    root.classes.add(PRIVACY_BLUR_CLASS);
    guard.removeBlur();
    expect(root.classes.has(PRIVACY_BLUR_CLASS)).toBe(false);
  });
});
