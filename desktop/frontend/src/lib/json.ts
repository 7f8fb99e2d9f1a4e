// Values that came as JSON (from the server, the daemon, storage or the native side) before they are read.
export type JsonObject = Record<string, unknown>;

// A JSON object: not null and not a list.
export function isObject(v: unknown): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
