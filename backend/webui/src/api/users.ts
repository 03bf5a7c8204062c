// The household's members, for administrators: the /users calls.
import { api } from '../lib/api';

export interface Member {
  id: string;
  email: string;
  role: 'admin' | 'user';
  status: 'active' | 'pending' | 'disabled';
  createdAt: string;
  invitationExpiresAt?: string;
  disabledAt?: string;
}

export interface InvitationResult {
  user: Member;
  invitationUrl: string;
  expiresAt: string;
  emailSent: boolean;
  emailError?: string;
}

export interface HouseholdSignin {
  at: string;
  outcome: string;
  emailGiven?: string;
  userId?: string;
  ip?: string;
  userAgent?: string;
}

const member = (id: string) => '/users/' + encodeURIComponent(id);

export const usersApi = {
  list: () => api.get<Member[]>('/users'),
  invite: (email: string) => api.post<InvitationResult>('/users/invitations', { email }),
  reset: (id: string) => api.post<InvitationResult>(member(id) + '/reset'),
  setRole: (id: string, role: Member['role']) => api.put<Member>(member(id) + '/role', { role }),
  disable: (id: string) => api.post<Member>(member(id) + '/disable'),
  enable: (id: string) => api.post<Member>(member(id) + '/enable'),
  withdrawInvitation: (id: string) => api.delete<void>(member(id) + '/invitation'),
  clearFactors: (id: string) => api.post<void>(member(id) + '/factors/clear'),
  signins: () => api.get<HouseholdSignin[]>('/users/signins'),
};
