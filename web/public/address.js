// Point addresses as qorvane takes them on notice:collection:topic: A.B.N.C,
// the platform tag A.B.C with the table code N (0 accumulator, 1 analog,
// 2 digital, 3 mix) as the third part. Shared by the gateway and the page.
const ADDRESS = /^[^.\s"\\]+\.[^.\s"\\]+\.[0-3]\.[^.\s"\\]+$/;

export function isAddress(text) {
  return typeof text === 'string' && text.length <= 200 && ADDRESS.test(text);
}

export const TABLES = ['accumulator', 'analog', 'digital', 'mix'];
