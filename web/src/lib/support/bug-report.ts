// The bug report's page side: the request built from the form, the environment the page knows (the
// engine adds the vault's own facts when it sends), the one-line preview and the sending command.
// The page never talks to the network: "support.submitBugReport" sends.

import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import type { BuildInfo } from '$lib/build';
import { localeTag, type UiLocale } from '$lib/i18n/locales';

export type BugReportKind = 'idea' | 'problem';

// What the user typed (untrimmed) and the hidden trap field.
export interface BugReportFields {
  kind: string;
  summary: string;
  whatHappened: string;
  expected: string;
  contactEmail: string;
  website: string;
}

// The vault members, present only with an active vault (the engine's answer).
export interface BugReportVaultFields {
  vaultIdPrefix: string;
  keyDidPrefix?: string;
  sqliteSchemaVersion: number;
  syncEnabled: boolean;
}

export interface BugReportEnvironment extends Partial<BugReportVaultFields> {
  appVersion: string;
  gitRevision: string;
  userAgent: string;
  platform: string;
  locale: string;
  route: string;
  online: boolean;
}

export interface BugReportRequest {
  summary: string;
  whatHappened: string;
  expected?: string;
  contactEmail?: string;
  kind: BugReportKind;
  environment: BugReportEnvironment;
  website: string;
  // False keeps the vault's Key DID out of the report (the engine adds it otherwise).
  includeKeyDid?: boolean;
}

export function bugReportKind(value: string): BugReportKind {
  return value === 'idea' ? 'idea' : 'problem';
}

export function buildBugReportRequest(
  fields: BugReportFields,
  environment: BugReportEnvironment,
  options: { includeKeyDid?: boolean } = {},
): BugReportRequest {
  const request: BugReportRequest = {
    summary: fields.summary.trim(),
    whatHappened: fields.whatHappened.trim(),
    kind: bugReportKind(fields.kind),
    environment,
    website: fields.website,
  };
  const expected = fields.expected.trim();
  if (expected) request.expected = expected;
  const contactEmail = fields.contactEmail.trim();
  if (contactEmail) request.contactEmail = contactEmail;
  if (options.includeKeyDid === false) request.includeKeyDid = false;
  return request;
}

// A hidden field with text means a form filled by a program: nothing is sent.
export function isTrapFilled(fields: Pick<BugReportFields, 'website'>): boolean {
  return fields.website.trim() !== '';
}

export interface EnvironmentSources {
  navigator: {
    userAgent?: string;
    platform?: string;
    onLine?: boolean;
    userAgentData?: { platform?: string };
  } | null;
  locale: UiLocale;
  route: string;
  build: Pick<BuildInfo, 'version' | 'gitRevision'>;
  vault: BugReportVaultFields | null;
}

const orUnknown = (value: string | undefined) => (value && value.trim() ? value : 'unknown');

export function collectBugReportEnvironment(sources: EnvironmentSources): BugReportEnvironment {
  const nav = sources.navigator;
  const environment: BugReportEnvironment = {
    appVersion: sources.build.version,
    gitRevision: sources.build.gitRevision,
    userAgent: orUnknown(nav?.userAgent),
    platform: orUnknown(nav?.userAgentData?.platform || nav?.platform),
    locale: localeTag(sources.locale),
    route: sources.route,
    online: typeof nav?.onLine === 'boolean' ? nav.onLine : true,
  };
  return sources.vault ? { ...environment, ...sources.vault } : environment;
}

// Parameters of `bugReport.envPreview`.
export function envPreviewParams(environment: BugReportEnvironment): Record<string, string> {
  return {
    version: environment.appVersion,
    rev: environment.gitRevision.slice(0, 7),
    route: environment.route,
    vault: environment.vaultIdPrefix ? `Vault ${environment.vaultIdPrefix}` : 'Vault (not unlocked)',
    did: environment.keyDidPrefix ? `DID ${environment.keyDidPrefix}` : '—',
  };
}

export class BugReportApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'BugReportApiError';
  }
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

type SubmitAnswer = { referenceCode: string } | { error: { message: string; status: number } };

export async function submitBugReport(request: BugReportRequest, call: Invoke = invoke): Promise<{ referenceCode: string }> {
  const answer = await call<SubmitAnswer>(BRIDGE_CALLS.engine.submitBugReport, { report: request });
  if ('referenceCode' in answer) return { referenceCode: answer.referenceCode };
  throw new BugReportApiError(answer.error.message, answer.error.status);
}

// The vault members the report will carry, or null with no vault unlocked (or no engine answer).
export async function readBugReportVaultFields(call: Invoke = invoke): Promise<BugReportVaultFields | null> {
  try {
    return (await call<BugReportVaultFields | null>(BRIDGE_CALLS.engine.getBugReportVaultFields)) ?? null;
  } catch {
    return null;
  }
}
