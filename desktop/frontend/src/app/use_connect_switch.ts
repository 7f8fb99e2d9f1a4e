import { useState } from 'react';
import { toggleConnect } from './connect_actions';

// The connect switch's busy state: set while this view's request runs, cleared in every case.
export function useConnectSwitch(compact: boolean): [boolean, (on: boolean) => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const onSwitch = async (on: boolean) => {
    setBusy(true);
    try {
      await toggleConnect(on, compact);
    } finally {
      setBusy(false);
    }
  };
  return [busy, onSwitch];
}
