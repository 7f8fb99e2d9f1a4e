import type { ReactNode } from 'react';
import { C } from './theme';

// One setting: title and description on the left, its control on the right.
export function SettingRow({ title, desc, children }: { title: string; desc: string; children: ReactNode }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 16, padding: '12px 0' }}>
      <div style={{ flex: 1 }}>
        <div style={{ fontSize: 14, fontWeight: 500 }}>{title}</div>
        <div style={{ fontSize: 12, color: C.textSecondary, marginTop: 2 }}>{desc}</div>
      </div>
      {children}
    </div>
  );
}
