import styles from './ScreenPlaceholder.module.css';

/** Stands in for a screen that is not built yet; names the screen so a window shows which one it got. */
export function ScreenPlaceholder({ name }: { name: string }) {
  return (
    <main class={styles.placeholder}>
      <h1 class={styles.heading} data-testid={`screen-${name}`}>
        {name}
      </h1>
    </main>
  );
}
