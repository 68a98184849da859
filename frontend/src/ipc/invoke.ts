import { post } from "./bridge";
import { encodeChannels } from "./channel";

// Calls one of the app's commands by its snake_case name with camelCase arguments.
// Resolves with the command's JSON result; rejects with its error value (a text).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ op: "invoke", cmd, args: encodeChannels(args) as Record<string, unknown> }) as Promise<T>;
}
