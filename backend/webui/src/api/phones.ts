// The companion phone app's link to this desktop: whether paired phones may
// connect, the paired phones, and the one-time pairing code.
import { api } from '../lib/api';

export interface PairedPhone {
  id: string;
  name: string;
  pairedAt: string;
  lastSeenAt?: string;
}

export interface PhoneStatus {
  access: boolean;
  listener: 'on' | 'off' | 'port_unavailable';
  port: number;
  phones: PairedPhone[];
}

export interface PairingCode {
  uri: string;
  expiresAt: string;
  addresses: string[];
}

export interface PairingState {
  state: 'none' | 'waiting' | 'expired' | 'cancelled' | 'paired';
  phone?: PairedPhone;
}

const phone = (id: string) => '/phones/' + encodeURIComponent(id);

export const phonesApi = {
  status: () => api.get<PhoneStatus>('/phones'),
  setAccess: (access: boolean) => api.put<PhoneStatus>('/phones/access', { access }),
  newCode: () => api.post<PairingCode>('/phones/pairing-code'),
  // Polled while the pairing dialog is open: a background request.
  codeState: () => api.getBackground<PairingState>('/phones/pairing-code'),
  cancelCode: () => api.delete<void>('/phones/pairing-code'),
  rename: (id: string, name: string) => api.patch<PairedPhone>(phone(id), { name }),
  remove: (id: string) => api.delete<void>(phone(id)),
};
