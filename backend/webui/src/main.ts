// Start-up of the browser application.
import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { recordError } from './lib/api';
import { Router, browserHistory } from './lib/router';
import { routes } from './routes';

function reportUnhandled(value: unknown): void {
  const message =
    value instanceof Error
      ? `${value.name}: ${value.message}`
      : `${value === null ? 'null' : typeof value}: ${String(value)}`;
  recordError(message, undefined, undefined, 'unhandled_error');
}

window.addEventListener('error', (ev) => reportUnhandled(ev.error ?? ev.message));
window.addEventListener('unhandledrejection', (ev) => reportUnhandled(ev.reason));

const router = new Router(routes, browserHistory());
void router.start();

const target = document.getElementById('app');
if (target) mount(App, { target, context: new Map([['router', router]]) });
