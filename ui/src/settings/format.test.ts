import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

describe('formatBytes', () => {
  it.each([
    [undefined, '0 B'],
    [null, '0 B'],
    [0, '0 B'],
    [-5, '0 B'],
    [0.5, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048576, '1.0 MB'],
    [1048576 * 1.25, '1.3 MB'],
    [1610612736, '1.5 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024.0 TB'],
  ])('%s bytes read %s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});
