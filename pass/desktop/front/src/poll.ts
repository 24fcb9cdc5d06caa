// Repeated questions to the program: the next one is asked only after the
// previous one answered (and `ms` later), so slow answers never pile up calls.
export function poll_every(ask: () => Promise<unknown>, ms: number): () => void {
  let live = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = async () => {
    timer = null;
    try {
      await ask();
    } catch {
      // a failed answer is still an answer: ask again later
    }
    if (live) timer = setTimeout(() => void step(), ms);
  };
  void step();
  return () => {
    live = false;
    if (timer) clearTimeout(timer);
  };
}
