import { useEffect, useState } from 'react';
import { LOGO_URL } from './theme';

// A logo image that falls back to the built-in one when the given address is missing or fails to load.
export function Logo({ src, size, alt = 'Tavren' }: { src?: string | null; size: number; alt?: string }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const url = src && !failed ? src : LOGO_URL;
  return (
    <img
      src={url}
      alt={alt}
      width={size}
      height={size}
      style={{ width: size, height: size, objectFit: 'contain', flex: 'none' }}
      onError={() => setFailed(true)}
      draggable={false}
    />
  );
}
