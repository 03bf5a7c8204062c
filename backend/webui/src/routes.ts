// The route table. Paths and names are fixed; views navigate by name. Each view
// is its own module, loaded the first time a route needs it.

import type { RouteRecord } from './lib/router';

const layout = () => import('./views/AppLayout.svelte');
const placeholder = () => import('./views/PlaceholderView.svelte');
const help = () => import('./views/HelpView.svelte');

export const routes: RouteRecord[] = [
  {
    path: '/',
    component: layout,
    meta: { requiresAuth: true },
    children: [
      { path: '', name: 'dashboard', component: () => import('./views/DashboardView.svelte') },
      { path: 'accounts', redirect: '/' },
      { path: 'reports', name: 'reports', component: () => import('./views/ReportsView.svelte') },
      { path: 'budget', name: 'budget', component: () => import('./views/BudgetView.svelte') },
      { path: 'reconcile', name: 'reconciliation-mode', component: () => import('./views/ReconciliationModeView.svelte') },
      { path: 'accounts/import', name: 'accounts-import', component: () => import('./views/AccountsImportView.svelte') },
      { path: 'accounts/all', name: 'accounts-all', component: () => import('./views/AllAccountsView.svelte') },
      { path: 'accounts/:id', name: 'account-register', component: () => import('./views/AccountRegisterView.svelte'), props: true },
      { path: 'accounts/:id/import', name: 'account-import', component: () => import('./views/AccountsImportView.svelte'), props: true },
      { path: 'accounts/:id/reconcile', name: 'account-reconcile', component: () => import('./views/ReconciliationView.svelte'), props: true },
      { path: 'accounts/:id/settings', name: 'account-settings', component: () => import('./views/AccountSettingsView.svelte'), props: true },
      { path: 'reconciliations/:id', name: 'reconciliation-detail', component: () => import('./views/ReconciliationDetailView.svelte'), props: true },
      { path: 'envelopes', redirect: '/' },
      { path: 'envelopes/:id/transactions', name: 'envelope-transactions', component: () => import('./views/EnvelopeTransactionsView.svelte'), props: true },
      { path: 'help', name: 'help', component: help },
      { path: 'settings', name: 'settings', component: () => import('./views/SettingsView.svelte') },
      { path: 'settings/simplefin/sync', name: 'simplefin-sync-results', component: () => import('./views/SimpleFinSyncResultsView.svelte') },
      { path: 'settings/pdf-profiles/:id', name: 'pdf-profile-detail', component: () => import('./views/PdfProfileDetailView.svelte'), props: true },
      { path: 'settings/csv-profiles/:id', name: 'csv-profile-detail', component: () => import('./views/CsvProfileDetailView.svelte'), props: true },
    ],
  },
  { path: '/help/window', name: 'help-window', component: help, meta: { requiresAuth: true } },
  { path: '/login', name: 'login', component: () => import('./views/LoginView.svelte') },
  { path: '/setup', name: 'setup', component: () => import('./views/SetupView.svelte') },
  { path: '/accept-invitation', name: 'accept-invitation', component: () => import('./views/AcceptInvitationView.svelte') },
  { path: '/confirm-email-change', name: 'confirm-email-change', component: () => import('./views/ConfirmEmailChangeView.svelte') },
  { path: '/change-password', name: 'change-password', component: () => import('./views/ChangePasswordView.svelte'), meta: { requiresAuth: true } },
  { path: '/enrol-second-factor', name: 'enrol-second-factor', component: () => import('./views/SecondFactorEnrolView.svelte'), meta: { requiresAuth: true } },
];
