import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { poll_every } from '../../src/poll';

describe('poll_every', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks again only after the previous answer', async () => {
    const pending: (() => void)[] = [];
    const ask = vi.fn(() => new Promise<void>((r) => pending.push(r)));
    const stop = poll_every(ask, 1000);
    expect(ask).toHaveBeenCalledTimes(1);
    // The first answer is slow: however long, no second question is sent.
    await vi.advanceTimersByTimeAsync(35_000);
    expect(ask).toHaveBeenCalledTimes(1);
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(999);
    expect(ask).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ask).toHaveBeenCalledTimes(2);
    stop();
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ask).toHaveBeenCalledTimes(2);
  });

  it('goes on after a refused answer and stops when told', async () => {
    const ask = vi.fn(() => Promise.reject('not_running'));
    const stop = poll_every(ask, 500);
    await vi.advanceTimersByTimeAsync(1600);
    expect(ask).toHaveBeenCalledTimes(4);
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(ask).toHaveBeenCalledTimes(4);
  });
});
