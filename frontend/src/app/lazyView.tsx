// A view built as a chunk of its own: the component to render (under a Suspense) and a
// preload that starts fetching the chunk. Once the chunk has arrived the view renders at
// once; before that it suspends until it comes.
import { use, type ComponentType } from "react";

export type LazyView<P> = { View: ComponentType<P>; preload: () => Promise<unknown> };

export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (loading ??= load().then((component) => {
      loaded = component;
      return component;
    }));
  function View(props: P) {
    const Component = loaded ?? use(preload());
    return <Component {...props} />;
  }
  return { View, preload };
}
