// The feedback dialog's open state, and the member's report preferences as
// this page load read them. Views open the dialog with a kind ("bug" from
// "Report this"); the dialog itself reads `visible` and `kind`.
import { feedbackApi, type Preferences } from '../api/feedback';
import { SharedRead } from '../lib/sharedRead';

export class FeedbackStore {
  visible = $state(false);
  kind = $state<string>('bug');

  open(kind = 'bug'): void {
    this.kind = kind;
    this.visible = true;
  }

  close(): void {
    this.visible = false;
  }

  // One read for the consent question at start-up, the settings page and the dialog's install id.
  #preferences = new SharedRead(() => feedbackApi.preferences());

  preferences(): Promise<Preferences> {
    return this.#preferences.get();
  }

  /** Saved preferences replace those read. */
  remember(p: Preferences): void {
    this.#preferences.replace(p);
  }
}

let instance: FeedbackStore | undefined;

export function useFeedback(): FeedbackStore {
  return (instance ??= new FeedbackStore());
}
