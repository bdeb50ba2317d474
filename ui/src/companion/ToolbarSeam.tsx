// The macro-flow toolbar's place in the companion's tool row. It reports its
// own progress through `onStatus`, which becomes the pill's hint.

export interface MkflowToolbarProps {
  userText: string;
  disabled: boolean;
  onStatus: (text: string) => void;
}

export function MkflowToolbar(_props: MkflowToolbarProps) {
  return null;
}
