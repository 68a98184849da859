// Progress channels: created by the page, passed inside a command's arguments, fed by the
// native side through window.__orvane_channel(id, seq, payload, end).
//
// Messages reach the handler in sending order whatever order they arrive in: each carries
// a sequence number from 0, and one that comes early waits until all before it have been
// handed over. The end mark carries the number after the last message; once everything
// before it has been handed over the channel lets go of its handler.

export type ChannelHandler<T> = (message: T) => void;

// A channel's form inside command arguments: "__CHANNEL__:" and its id.
export type ChannelRef = `__CHANNEL__:${number}`;

// Open channels by id; a channel leaves when its end has been handed over.
const open = new Map<number, object>();
let lastId = 0;

export class Channel<T = unknown> {
  readonly id: number;
  // Messages that come while this is unset are dropped (they still count in the order).
  onmessage: ChannelHandler<T> | undefined;

  private next = 0;
  private held = new Map<number, T>();
  private end: number | undefined;

  constructor(onmessage?: ChannelHandler<T>) {
    installChannelReceiver();
    this.id = ++lastId;
    this.onmessage = onmessage;
    open.set(this.id, this);
  }

  toRef(): ChannelRef {
    return `__CHANNEL__:${this.id}`;
  }

  // Whether the channel still takes messages (false once the end has been handed over).
  get isOpen(): boolean {
    return open.get(this.id) === this;
  }

  receive(seq: number, payload: unknown): void {
    if (!this.isOpen || seq < this.next || this.held.has(seq)) return;
    if (seq !== this.next) {
      this.held.set(seq, payload as T);
      return;
    }
    this.deliver(payload as T);
    while (this.held.has(this.next)) {
      const m = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.deliver(m);
    }
    if (this.end === this.next) this.release();
  }

  receiveEnd(seq: number): void {
    if (!this.isOpen) return;
    if (seq === this.next) this.release();
    else this.end = seq;
  }

  private deliver(message: T): void {
    this.next += 1;
    const handler = this.onmessage;
    if (!handler) return;
    // A throwing handler must not stall the messages behind it.
    try {
      handler(message);
    } catch (e) {
      console.error("channel handler failed:", e);
    }
  }

  private release(): void {
    open.delete(this.id);
    this.held.clear();
    this.onmessage = undefined;
  }
}

function installChannelReceiver(): void {
  if (window.__orvane_channel) return;
  window.__orvane_channel = (id, seq, payload, end) => {
    const channel = open.get(id) as Channel | undefined;
    if (!channel) return;
    if (end === true) channel.receiveEnd(seq);
    else channel.receive(seq, payload);
  };
}

// Replaces every channel inside plain objects and arrays by its reference form.
export function encodeChannels(value: unknown): unknown {
  if (value instanceof Channel) return value.toRef();
  if (Array.isArray(value)) return value.map(encodeChannels);
  if (value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = encodeChannels(v);
    return out;
  }
  return value;
}
