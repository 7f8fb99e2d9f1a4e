// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { dnsServerWithPort } from './dns_format';

describe('dnsServerWithPort', () => {
  it.each([
    ['8.8.8.8', '8.8.8.8:53'],
    [' 1.1.1.1:5353 ', '1.1.1.1:5353'],
    ['2001:4860:4860::8888', '[2001:4860:4860::8888]:53'],
    ['[2001:db8::1]', '[2001:db8::1]:53'],
    ['[2001:db8::1]:5353', '[2001:db8::1]:5353'],
    ['dns.example.com', 'dns.example.com:53'],
    ['   ', ''],
  ])('%j → %j', (input, want) => expect(dnsServerWithPort(input)).toBe(want));
});
