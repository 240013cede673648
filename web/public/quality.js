// Decodes the "worth" member of a value record back to the platform status
// bits it was made from (docs/web-hmi.md, "Status bits"). Digital and mix
// points use one mask table, analog and accumulator points another. Some web
// masks stand for several platform bits; those are shown as "12/15/18".
const DIGITAL = [
  [0x4, '1'], [0x2, '2'], [0x80, '3'], [0x40, '4'], [0x20000, '5'], [0x40000, '6'],
  [0x4000000, '7'], [0x1, '8'], [0x2000000, '9'], [0x400, '10'], [0x200, '11'],
  [0x80000, '12/15/18'], [0x100000, '13/16/19'], [0x200000, '14/17/20'],
  [0x400000, '21'], [0x800000, '22'], [0x1000000, '23'], [0x8000000, '28'],
];
const ANALOG = [
  [0x1, '1'], [0x2, '2'], [0x4, '3'], [0x8, '4'], [0x10, '5'], [0x20, '6'], [0x40, '7'],
  [0x80, '8'], [0x100, '9'], [0x200, '10'], [0x400, '11'], [0x800, '12/14/16'],
  [0x1000, '13/15/17'], [0x20000, '18'], [0x40000, '19'], [0x80000, '20/23/26'],
  [0x100000, '21/24/27'], [0x200000, '22/25/28'], [0x400000, '29'], [0x800000, '30'],
  [0x1000000, '31'],
];

// type: table code (0 accumulator, 1 analog, 2 digital, 3 mix).
// Returns {good, bits: ['3', '12/15/18', '0x10 (unknown)'], text}: the text
// names the platform status bits the docs list ("bad: platform bit 3").
export function decodeWorth(type, worth) {
  const w = Number(worth);
  if (!Number.isInteger(w) || w < 0) return { good: false, bits: [], text: `invalid (${worth})` };
  if (w === 0) return { good: true, bits: [], text: 'good' };
  const table = type === 2 || type === 3 ? DIGITAL : ANALOG;
  const bits = [];
  let rest = w;
  for (const [mask, label] of table) {
    if (w & mask) {
      bits.push(label);
      rest &= ~mask;
    }
  }
  if (rest) bits.push(`0x${rest.toString(16)} (unknown)`);
  const known = bits.filter((b) => !b.endsWith('(unknown)')).length;
  return { good: false, bits, text: `bad: platform bit${known > 1 || (known === 0 && bits.length > 1) ? 's' : ''} ${bits.join(', ')}` };
}
