// The feedback dialog's open state. Views open it with a kind ("bug" from
// "Report this"); the dialog itself reads `visible` and `kind`.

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
}

let instance: FeedbackStore | undefined;

export function useFeedback(): FeedbackStore {
  return (instance ??= new FeedbackStore());
}
