import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import type { LocalServicePorts } from './bridge/pageApi';
import { abortAfter, daemonUrl, ttsUrl } from './localServices';

describe('local service addresses', () => {
  afterEach(() => {
    FakeBridge.uninstall();
  });

  it.each([
    [undefined, 'http://127.0.0.1:18766/health', 'http://127.0.0.1:8896/tts'],
    [{ daemon: 19000, tts: 9000 }, 'http://127.0.0.1:19000/health', 'http://127.0.0.1:9000/tts'],
    [{ daemon: 0, tts: 70000 }, 'http://127.0.0.1:18766/health', 'http://127.0.0.1:8896/tts'],
    [{ daemon: 18000.5 }, 'http://127.0.0.1:18766/health', 'http://127.0.0.1:8896/tts'],
  ])('ports %j give %s and %s', (ports, daemon, tts) => {
    installFakeBridge({ label: 'settings', services: ports as LocalServicePorts | undefined });
    expect(daemonUrl('/health')).toBe(daemon);
    expect(ttsUrl('/tts')).toBe(tts);
  });
});

describe('abortAfter', () => {
  it('aborts after the limit and says so, and not once cleared', () => {
    vi.useFakeTimers();
    try {
      const late = abortAfter(1000);
      vi.advanceTimersByTime(999);
      expect(late.signal.aborted).toBe(false);
      vi.advanceTimersByTime(1);
      expect(late.signal.aborted).toBe(true);
      expect(late.timedOut()).toBe(true);

      const cleared = abortAfter(1000);
      cleared.clear();
      vi.advanceTimersByTime(5000);
      expect(cleared.signal.aborted).toBe(false);
      expect(cleared.timedOut()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
