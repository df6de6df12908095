// The schedule inputs of the draft block: a date text as a date input gives it (year-month-day) and a
// time text as a time input gives it (hours:minutes), both in the device's local time.

const pad2 = (n: number) => String(n).padStart(2, '0');

// Epoch ms of the scheduled publish, or null without a usable date. An empty or malformed time is
// 00:00 local time of that day.
export function scheduledPublishAt(dateText: string, timeText: string): number | null {
  if (!dateText) return null;
  const parts = dateText.split('-');
  if (parts.length !== 3) return null;
  const [year, month, day] = parts.map((part) => (part.trim() === '' ? Number.NaN : Number(part)));
  if (![year, month, day].every(Number.isFinite)) return null;
  let hours = 0;
  let minutes = 0;
  if (timeText) {
    const [h, m] = timeText.split(':').map((part) => (part === undefined || part.trim() === '' ? Number.NaN : Number(part)));
    if (Number.isFinite(h) && Number.isFinite(m)) {
      hours = h;
      minutes = m;
    }
  }
  return new Date(year, month - 1, day, hours, minutes, 0, 0).getTime();
}

// The inputs showing a stored schedule, or empty inputs without one.
export function scheduleInputs(epochMs: number | null | undefined): { date: string; time: string } {
  if (epochMs === null || epochMs === undefined || !Number.isFinite(epochMs)) return { date: '', time: '' };
  const at = new Date(epochMs);
  return {
    date: `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())}`,
    time: `${pad2(at.getHours())}:${pad2(at.getMinutes())}`,
  };
}
