import { describe, expect, it } from 'vitest';

import {
  bip39EnglishWords,
  coreTemplatePack,
  displayProfiles,
  fieldOptionList,
  fieldTypeById,
  fieldTypeDefinitions,
  officialTemplatePacks,
  payloadFieldRows,
} from './catalog';

describe('the record model catalogues the engine embeds', () => {
  it('holds the 121 field types and 119 payload rows with append-only indexes', () => {
    expect(fieldTypeDefinitions).toHaveLength(121);
    expect(payloadFieldRows).toHaveLength(119);
    expect(payloadFieldRows.map((row) => row.fieldIndex)).toEqual([...Array(119).keys()]);
    expect(payloadFieldRows[0].fieldTypeId).toBe('body');
    expect(payloadFieldRows[118].fieldTypeId).toBe('suiteOrUnit');
    for (const row of payloadFieldRows) expect(fieldTypeById(row.fieldTypeId), row.fieldTypeId).toBeDefined();
    expect(fieldTypeById('title')?.storageTarget).toBe('item.title');
  });

  it('holds the option lists, the profiles and the BIP39 words', () => {
    expect(fieldOptionList('iso4217')).toHaveLength(179);
    expect(fieldOptionList('bloodType')).toHaveLength(8);
    expect(fieldOptionList('constructor')).toBeUndefined();
    expect(displayProfiles.map((profile) => profile.id)).toEqual([
      'formStack',
      'paymentCard',
      'membershipCard',
      'idDocumentSpread',
      'bankSummary',
      'totpBadge',
      'program_card',
    ]);
    expect(bip39EnglishWords).toHaveLength(2048);
    expect(bip39EnglishWords[0]).toBe('abandon');
    expect(bip39EnglishWords[2047]).toBe('zoo');
  });

  it('holds the core pack and the 32 official packs in rollout order', () => {
    expect(coreTemplatePack.packId).toBe('obx-core-two');
    expect(coreTemplatePack.categories.map((category) => category.slug)).toEqual(['credential', 'note']);
    expect(officialTemplatePacks).toHaveLength(32);
    expect(officialTemplatePacks[0].packId).toBe('obx-template-crypto');
    const priorities = officialTemplatePacks.map((pack) => pack.rolloutPriority);
    expect(priorities).toEqual([...priorities].sort((a, b) => a - b));
    for (const pack of officialTemplatePacks) {
      expect(pack.manifest.templateProtocol).toBe(3);
      for (const category of pack.manifest.categories)
        for (const placement of category.fields) expect(fieldTypeById(placement.type), placement.type).toBeDefined();
    }
    const card = officialTemplatePacks.find((pack) => pack.packId === 'obx-template-payment-card');
    expect(card?.version).toBe('2.0.0');
  });
});
