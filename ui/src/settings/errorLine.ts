// The one error line under the settings tab bar. Every tab writes its
// failures into it and clears it when an operation starts; the frame shows it.

import { Store } from '../shared/store';

export class ErrorLine {
  readonly state = new Store<{ text: string }>({ text: '' });

  get text(): string {
    return this.state.get().text;
  }

  set(text: string): void {
    this.state.set({ text });
  }

  clear(): void {
    this.set('');
  }
}
