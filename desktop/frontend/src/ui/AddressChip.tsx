import { useState } from 'react';
import { Tooltip } from 'antd';
import { notify } from './notify';

// The tunnel's address as a chip; a click copies it with the browser clipboard.
export function AddressChip({ address }: { address: string | null }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (!address) return;
    try {
      await navigator.clipboard.writeText(address);
      notify.success('已复制' + '虚拟 IP' + ': ' + address, 1.5);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      /* the clipboard refused: nothing copied, nothing claimed */
    }
  };
  return (
    <Tooltip title={copied ? '已复制' : '点击复制虚拟 IP'}>
      <span className="m3-chip m3-chip-clickable selectable-text" data-testid="address-chip" onClick={() => void copy()}>
        {address || '分配中...'}
      </span>
    </Tooltip>
  );
}
