// The page of one saved import profile: shown, rebuilt and saved, or removed
// (which returns to the settings page). The calls read the page's current id
// when they run.
import { failureText } from './failureText';

export interface ProfilePageCalls<B> {
  update: (body: B) => Promise<unknown>;
  remove: () => Promise<unknown>;
  leave: () => Promise<unknown>;
}

export class ProfilePageState<B> {
  mode = $state<'view' | 'build'>('view');
  saving = $state(false);
  saveError = $state('');
  removing = $state(false);
  removeError = $state('');

  constructor(private readonly calls: ProfilePageCalls<B>) {}

  /** Back to view mode with no messages, as another profile's page starts. */
  reset(): void {
    this.mode = 'view';
    this.saveError = '';
    this.removeError = '';
  }

  edit(): void {
    this.saveError = '';
    this.mode = 'build';
  }

  async save(body: B): Promise<void> {
    this.saving = true;
    this.saveError = '';
    try {
      await this.calls.update(body);
      this.mode = 'view';
    } catch (err) {
      this.saveError = failureText(err, 'Failed to save this profile');
    } finally {
      this.saving = false;
    }
  }

  async remove(): Promise<void> {
    this.removing = true;
    this.removeError = '';
    try {
      await this.calls.remove();
      await this.calls.leave();
    } catch (err) {
      this.removeError = failureText(err, 'Failed to remove this profile');
      this.removing = false;
    }
  }
}
