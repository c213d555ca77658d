import { Component, type ComponentChildren } from 'preact';

// Children drawn once and never compared again (the field's lines).
export class Static extends Component<{ children: ComponentChildren }> {
  shouldComponentUpdate(): boolean {
    return false;
  }
  render() {
    return this.props.children;
  }
}
