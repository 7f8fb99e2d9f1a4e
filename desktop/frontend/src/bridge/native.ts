// The page-side runtime that the Qt shell injects before any page script runs. It is the only thing of the
// native side the page may touch; everything else goes through the `tavrenAPI` bridge built on it.
export interface TavrenNative {
  // Calls the native App method `method` with positional JSON arguments; rejects with the native error message.
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // Subscribes to a native event; returns the unsubscribe function.
  on(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    tavrenNative?: TavrenNative;
  }
}

export {};
