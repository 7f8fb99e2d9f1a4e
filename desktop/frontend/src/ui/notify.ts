// Short pop-up notices. The root view plugs in the component library's message API; tests plug in a recorder.
// Every notice is plain text: the library renders a string as text, never as markup.
export interface Notifier {
  success(text: string, seconds?: number): void;
  info(text: string, seconds?: number): void;
  warning(text: string, seconds?: number): void;
  error(text: string, seconds?: number): void;
}

const silent: Notifier = { success() {}, info() {}, warning() {}, error() {} };
let current: Notifier = silent;

export function setNotifier(n: Notifier | null): void {
  current = n ?? silent;
}

export const notify: Notifier = {
  success: (t, s) => current.success(String(t), s),
  info: (t, s) => current.info(String(t), s),
  warning: (t, s) => current.warning(String(t), s),
  error: (t, s) => current.error(String(t), s),
};
