// Hands the audio element one source at a time. Opening a source (a file
// opened or read for the element) and the element's own start on it (its
// media pipeline reads the file's header, large embedded pictures included)
// take time; choices that come faster than that are coalesced: while one load
// is under way a newer one waits in its place, replacing any that waited
// before it, so a choice passed over in a burst never opens its file and
// never reaches the element. Only the newest choice is given to the element.

/** One choice's way to the element. */
export interface SourceJob<T> {
  /**
   * Makes the source: may answer at once, or after a read that should end
   * when `signal` aborts (a newer choice came, so its result will not be used).
   */
  open(signal: AbortSignal): T | Promise<T>;
  /**
   * Gives the element the source. The promise, if any, settles when the
   * element has taken it in (its metadata or its error); the next load waits
   * for that, at most the loader's limit.
   */
  apply(source: T): Promise<unknown> | void;
}

interface Entry<T> {
  id: number;
  job: SourceJob<T>;
  done: (applied: boolean) => void;
}

/** How long a load may hold up the next one while the element takes in its source. */
export const ELEMENT_SETTLE_LIMIT_MS = 1000;
/**
 * A choice that waited behind a load starts once no newer one has come for
 * this long: choices in a burst (a held key repeats every 30 ms or so) give
 * way to the last, which starts this long after it.
 */
export const QUIET_MS = 120;

export class SourceLoader<T> {
  // The load under way (its open or its element's start), and its abort.
  private running: AbortController | null = null;
  // The newest choice waiting for the running load to end.
  private pending: Entry<T> | null = null;
  // Ids: the newest load asked for, and the newest one that ended (applied or failed).
  private newest = 0;
  private ended = 0;
  private applied: { source: T } | null = null;
  private readyWaiters: (() => void)[] = [];
  private lastChoice = 0;
  private quietTimer: ReturnType<typeof setTimeout> | undefined;

  /**
   * `release` gives back a source that was made and is no longer used:
   * superseded before it reached the element, or replaced there.
   */
  constructor(
    private readonly release: (source: T) => void,
    private readonly settleLimitMs = ELEMENT_SETTLE_LIMIT_MS,
    private readonly quietMs = QUIET_MS,
  ) {}

  /**
   * Loads `job`, superseding every earlier load that has not reached the
   * element. Resolves true once its source is applied, false when a newer
   * load took its place (or it could not be opened). When nothing is under way
   * the job starts at once: a source that needs no opening is applied before
   * this returns.
   */
  load(job: SourceJob<T>): Promise<boolean> {
    const id = ++this.newest;
    this.lastChoice = Date.now();
    return new Promise((done) => {
      const entry = { id, job, done };
      if (this.running === null && this.pending === null) {
        this.start(entry);
        return;
      }
      this.supersede();
      this.pending = entry;
      this.startPending();
    });
  }

  /** Whether the newest load has yet to reach the element. */
  waiting(): boolean {
    return this.ended !== this.newest;
  }

  /** Resolves when no load waits to reach the element any more. */
  ready(): Promise<void> {
    if (!this.waiting()) return Promise.resolve();
    return new Promise((resolve) => this.readyWaiters.push(resolve));
  }

  /**
   * Drops every load that has not reached the element: the waiting choice is
   * forgotten and the running read is aborted, its source given back when it
   * comes. What the element already has stays.
   */
  cancel(): void {
    clearTimeout(this.quietTimer);
    this.supersede();
    // A running open that ignores its abort ends as superseded: its source is given back, not applied.
    this.ended = ++this.newest;
    this.wakeReadyWaiters();
  }

  /** Gives back the source the element has, which the caller is taking away from it. */
  releaseApplied(): void {
    const applied = this.applied;
    this.applied = null;
    if (applied !== null) this.release(applied.source);
  }

  /** Ends the running load's open (its result will not be used) and drops the waiting one. */
  private supersede(): void {
    this.running?.abort();
    this.pending?.done(false);
    this.pending = null;
  }

  private start(entry: Entry<T>): void {
    const controller = new AbortController();
    this.running = controller;
    let opened: T | Promise<T>;
    try {
      opened = entry.job.open(controller.signal);
    } catch {
      this.end(entry, null);
      return;
    }
    if (opened instanceof Promise) {
      opened.then(
        (source) => this.end(entry, { source }),
        () => this.end(entry, null),
      );
    } else {
      this.end(entry, { source: opened });
    }
  }

  /** The entry's open is over: its source goes to the element if it is still the newest. */
  private end(entry: Entry<T>, opened: { source: T } | null): void {
    if (opened === null || entry.id !== this.newest) {
      if (opened !== null) this.release(opened.source);
      this.finish(entry, false);
      this.next();
      return;
    }
    if (this.applied !== null && this.applied.source !== opened.source) this.release(this.applied.source);
    this.applied = opened;
    let taken: Promise<unknown> | void;
    try {
      taken = entry.job.apply(opened.source);
    } catch {
      taken = undefined;
    }
    this.finish(entry, true);
    if (taken === undefined) {
      this.next();
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, this.settleLimitMs)));
    void Promise.race([taken.catch(() => undefined), limit]).then(() => {
      clearTimeout(timer);
      this.next();
    });
  }

  private finish(entry: Entry<T>, applied: boolean): void {
    if (entry.id > this.ended) this.ended = entry.id;
    entry.done(applied);
    this.wakeReadyWaiters();
  }

  private wakeReadyWaiters(): void {
    if (this.waiting()) return;
    const waiters = this.readyWaiters;
    this.readyWaiters = [];
    for (const resolve of waiters) resolve();
  }

  private next(): void {
    this.running = null;
    this.startPending();
  }

  /** Starts the waiting choice once nothing runs and the choices have paused. */
  private startPending(): void {
    clearTimeout(this.quietTimer);
    const pending = this.pending;
    if (pending === null || this.running !== null) return;
    const wait = this.lastChoice + this.quietMs - Date.now();
    if (wait > 0) {
      this.quietTimer = setTimeout(() => this.startPending(), wait);
      return;
    }
    this.pending = null;
    this.start(pending);
  }
}
