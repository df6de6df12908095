import { describe, expect, it } from 'vitest';
import { programCardFromDisplay, programCardModel, programCardWidthClass } from './program_card';

describe('program card', () => {
  it.each([
    ['membership', 'active', 'issuance.form.kinds.membership', 'issuance.list.status.active', 'success'],
    ['points', 'suspended', 'issuance.form.kinds.points', 'issuance.list.status.suspended', 'warning'],
    ['redemption', 'redeemed', 'issuance.form.kinds.redemption', 'issuance.list.status.redeemed', 'neutral'],
    ['pass', 'expired', 'issuance.form.kinds.pass', 'issuance.list.status.expired', 'neutral'],
    ['custom', 'superseded', 'issuance.form.kinds.custom', 'issuance.list.status.superseded', 'neutral'],
    ['gift', 'revoked', 'issuance.form.kinds.membership', 'issuance.list.status.active', 'success'],
  ])('labels kind %s and status %s', (programKind, status, kindKey, statusKey, tone) => {
    const model = programCardModel({ title: 'T', programKind, status });
    expect(model.kindLabelKey).toBe(kindKey);
    expect(model.statusKey).toBe(statusKey);
    expect(model.statusTone).toBe(tone);
  });

  it.each([
    [true, false, 'issuance.wallet.staleBadge', 1.586],
    [true, true, null, 2.4],
    [false, false, null, 1.586],
  ])('stale %s compact %s shows the stale line %s', (stale, compact, line, ratio) => {
    const model = programCardModel({ title: 'T', programKind: 'points', status: 'active', stale, compact });
    expect(model.staleLineKey).toBe(line);
    expect(model.aspectRatio).toBe(ratio);
  });

  it('sizes the card per surface and renders compact away from the detail pane', () => {
    expect(programCardWidthClass('presentation')).toBe('max-w-[42rem]');
    expect(programCardWidthClass('print')).toBe('max-w-[36rem]');
    expect(programCardWidthClass(undefined)).toBe('max-w-[28rem]');
    expect(programCardFromDisplay({ subtitle: 'Gold' }, { programKind: 'points', status: 'nope' }, 'Gym', 'print')).toEqual({
      title: 'Gym',
      subtitle: 'Gold',
      programKind: 'points',
      status: 'active',
      compact: true,
    });
    expect(programCardFromDisplay({ title: 'Card', status: 'expired' }, {}, 'Gym', 'detail').compact).toBe(false);
  });
});
